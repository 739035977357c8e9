// Clang's thread-safety attributes, checked where a target builds with
// -Wthread-safety (ha_thread_safety in cmake/): a lock type is a CAPABILITY,
// a member names its lock with GUARDED_BY, a function the locks it needs with
// REQUIRES, the ones it must not hold with EXCLUDES. Other compilers see nothing.
//
//   class queue_c {
//     mtk_plain_mutex_c _m;
//     std::deque<int> _items GUARDED_BY(_m);
//     void _drop_one() REQUIRES(_m);
//   };
#pragma once

#if defined(__clang__)
#define MTK_TSA(x) __attribute__((x))
#else
#define MTK_TSA(x)
#endif

#define CAPABILITY(x) MTK_TSA(capability(x))
#define SCOPED_CAPABILITY MTK_TSA(scoped_lockable)
#define GUARDED_BY(x) MTK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) MTK_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MTK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MTK_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MTK_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MTK_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MTK_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MTK_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MTK_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MTK_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MTK_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MTK_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MTK_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MTK_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) MTK_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MTK_TSA(no_thread_safety_analysis)
