// What the shadow copies of the replica tasks need of a task: its notification
// operation, which turns into trace lines once the task is stopped. The task
// classes themselves come with the task manager.
#pragma once

class message_c;

class rep_backup_task_c {
 public:
  virtual ~rep_backup_task_c() = default;
  virtual void notify(const char* message_id) = 0;
  virtual void notify(const message_c& message) = 0;
};
