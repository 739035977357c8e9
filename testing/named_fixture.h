// A private DNS server for one test or suite: a generated named.conf with the
// zone "ha.test" and its reverse zone "10.in-addr.arpa" in a temporary folder,
// a TSIG key (HMAC-SHA256) allowed to update both and an address list allowed
// to update unsigned; "named -g" on a free loopback port (or on port 53 inside
// a network namespace of netns.h), stopped by its pid. dig checks what it serves.
//
//   named_server_c dns;
//   ASSERT_TRUE(dns.start());                       // 127.0.0.1:<free port>
//   ... dns.port(), dns.key_name(), dns.secret(), dns.key_file()
//   EXPECT_EQ(dns.dig("node1.ha.test", "A"), "10.0.0.1\n");
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

class named_server_c {
 public:
  struct options_s {
    // The addresses whose unsigned updates named accepts ("none": only signed).
    std::string unsigned_update = "127.0.0.1";
    // Zone-file lines added to "ha.test" ("node1 300 IN A 10.0.0.1") and to
    // "10.in-addr.arpa" ("1.0.0 300 IN PTR node1.ha.test.").
    std::string records;
    std::string reverse_records;
    // Empty: 127.0.0.1 on a free port. Otherwise a namespace name: named runs
    // there on port 53 of listen_address.
    std::string netns;
    std::string listen_address = "127.0.0.1";
    // The TSIG key's secret (base64); empty: a fresh random one.
    std::string secret;
    // The update clause of "ha.test" in place of the allow-update list made
    // from the key and unsigned_update ("allow-update { none; };", an
    // "update-policy { ... };").
    std::string zone_update;
  };

  named_server_c() = default;
  ~named_server_c();
  named_server_c(const named_server_c&) = delete;
  named_server_c& operator=(const named_server_c&) = delete;

  bool start() { return start(options_s{}); }
  bool start(const options_s& options);
  void stop();

  const std::string& address() const { return _options.listen_address; }
  int port() const { return _port; }
  const std::string& dir() const { return _dir; }
  const std::string& key_name() const { return _key_name; }
  const std::string& secret() const { return _secret; }
  // The key as named.conf states it, for "nsupdate -k" (0600).
  const std::string& key_file() const { return _key_file; }
  // The server's log (named -g's output).
  std::string log() const;

  // "dig +short" of the name and type at this server: the answer lines.
  std::string dig(const std::string& name, const std::string& type) const;
  // The answer's TTL and data lines ("300 10.0.0.1\n"), sorted.
  std::string dig_ttl(const std::string& name, const std::string& type) const;

 private:
  std::string _dig(const std::vector<std::string>& flags, const std::string& name, const std::string& type) const;
  options_s _options;
  std::string _dir;
  std::string _key_name = "ha-key";
  std::string _secret;
  std::string _key_file;
  int _port = 0;
  pid_t _pid = -1;
};
