#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace ns48::testing {
namespace {

// An open file that has no name any more: the child writes it, the parent
// reads it back, and closing it removes it.
int open_capture() {
  std::string name = (fs::temp_directory_path() / "ns48-capture-XXXXXX").string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make a capture file");
  unlink(name.c_str());
  return fd;
}

// All that was written to a capture file; empty for fd -1.
std::string read_back(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; fd >= 0 && (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Opens `path` as the child's descriptor `fd`.
bool redirect(int fd, const fs::path& path, int flags) {
  const int file = open(path.c_str(), flags, 0644);
  if (file < 0 || dup2(file, fd) < 0) return false;
  close(file);
  return true;
}

// Gives up every right of root for those of `user`.
bool become(uid_t user) { return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0; }

// Sets up the child's standard input and output, working directory and
// user; returns the step that failed, or nullptr. The streams are opened
// before the user changes, so they need no permission of his.
const char* set_up(const Launch& launch, int out) {
  if (!redirect(STDIN_FILENO, launch.in, O_RDONLY)) return "standard input";
  if (out >= 0 ? dup2(out, STDOUT_FILENO) < 0 : !redirect(STDOUT_FILENO, launch.out, O_WRONLY | O_CREAT | O_TRUNC))
    return "standard output";
  if (chdir(launch.cwd.c_str()) != 0) return "working directory";
  if (launch.user && !become(*launch.user)) return "user";
  return nullptr;
}

// In the child: standard error first, so that a step that fails later can
// be told there, then the rest, then the program.
[[noreturn]] void exec_child(char* const* argv, const Launch& launch, int out, int err) {
  if (dup2(err, STDERR_FILENO) < 0) _exit(127);
  const char* failed = set_up(launch, out);
  if (failed == nullptr) {
    execv(argv[0], argv);
    failed = "exec";
  }
  dprintf(STDERR_FILENO, "cannot start %s: %s: %s\n", argv[0], failed, std::strerror(errno));
  _exit(127);
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const Launch& launch)
    : out_(launch.out.empty() ? open_capture() : -1), err_(open_capture()) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) exec_child(argv.data(), launch, out_, err_);
}

Child::~Child() {
  if (started() && !waited_) {
    kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) close(out_);
  close(err_);
}

void Child::signal(int sig) const { kill(pid_, sig); }

RunResult Child::wait() { return reap(std::nullopt); }

RunResult Child::wait(std::chrono::seconds limit) { return reap(std::chrono::steady_clock::now() + limit); }

RunResult Child::reap(std::optional<std::chrono::steady_clock::time_point> deadline) {
  int wstatus = 0;
  pid_t reaped = -1;
  while (started() && ((reaped = waitpid(pid_, &wstatus, WNOHANG)) == 0 || (reaped < 0 && errno == EINTR))) {
    if (deadline && std::chrono::steady_clock::now() > *deadline) kill(pid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waited_ = true;
  RunResult r;
  if (reaped == pid_ && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (reaped == pid_ && WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.out = read_back(out_);
  r.err = started() ? read_back(err_) : "cannot make a process\n";
  return r;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const Launch& launch) {
  return Child(program, args, launch).wait();
}

}  // namespace ns48::testing
