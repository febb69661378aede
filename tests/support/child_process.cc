/*
 * Runs a program as a child on pipes, and gives the test process a loopback network of its own.
 * Start keeps the parent's pipe ends, and output then reaches output_ through Drain, which both
 * waiting loops call in short turns so that a talkative child does not block on a full pipe
 * meanwhile. Wait reaps the child and keeps its status; from then on reaped_ holds back signals,
 * as the system may give the id to another process.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/error_text.h"
#include "platform/time.h"

namespace testsupport {

using platform::NowNanoseconds;
using platform::Sleep;
using platform::Status;
using platform::SystemErrorText;

ChildProcess::~ChildProcess() {
  // pid_ is -1 before Start and after a failed fork, and kill with -1 would signal every process
  // the user may reach.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (input_ != -1) ::close(input_);
  if (outputPipe_ != -1) ::close(outputPipe_);
}

Status ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                           const Options& options) {
  int in[2] = {-1, -1};
  int out[2];
  // O_CLOEXEC drops the original ends at exec, while the copies dup2 makes stay open. Without it
  // the child would hold the write end of its own input and never see end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || (!options.stdinFromNull && ::pipe2(in, O_CLOEXEC) != 0)) {
    const int code = errno;
    return Status::Error("pipe: " + SystemErrorText(code), code);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    const int code = errno;
    return Status::Error("fork: " + SystemErrorText(code), code);
  }
  // A failed exec ends the child with 127, which Wait then reports as its exit status.
  if (pid_ == 0) {
    int stdinFd = options.stdinFromNull ? ::open("/dev/null", O_RDONLY) : in[0];
    ::dup2(stdinFd, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (options.fileLimit != 0) {
      rlimit limit{options.fileLimit, options.fileLimit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed above; while it stayed open, a read here could never return
  // 0.
  outputPipe_ = out[0];
  if (!options.stdinFromNull) {
    ::close(in[0]);
    input_ = in[1];
  }
  return Status();
}

bool ChildProcess::WriteInput(const std::string& text) {
  if (input_ == -1) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(input_, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ != -1) ::close(input_);
  input_ = -1;
}

void ChildProcess::Drain(int timeoutMilliseconds) {
  if (outputPipe_ == -1) {
    if (timeoutMilliseconds > 0) Sleep(static_cast<uint32_t>(timeoutMilliseconds));
    return;
  }
  pollfd wait{outputPipe_, POLLIN, 0};
  if (::poll(&wait, 1, timeoutMilliseconds) <= 0) return;
  char buffer[4096];
  ssize_t got = ::read(outputPipe_, buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<size_t>(got));
  } else if (got == 0) {
    ::close(outputPipe_);
    outputPipe_ = -1;
  }
}

bool ChildProcess::ReadOutputUntil(const std::string& needle, uint32_t milliseconds) {
  uint64_t deadline = NowNanoseconds() + uint64_t{milliseconds} * 1000000;
  while (output_.find(needle) == std::string::npos) {
    uint64_t now = NowNanoseconds();
    if (now >= deadline) return false;
    // The division rounds down, so 1 is added: with 400000 ns left the wait is 1 ms, where 0 would
    // spin.
    Drain(static_cast<int>((deadline - now) / 1000000) + 1);
  }
  return true;
}

bool ChildProcess::Wait(uint32_t milliseconds, int* status) {
  uint64_t deadline = NowNanoseconds() + uint64_t{milliseconds} * 1000000;
  for (;;) {
    if (reaped_) {
      if (status) *status = exitStatus_;
      return true;
    }
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // A child killed by signal 9 gives 137. Its last output may still sit in the pipe, so
      // reading goes on to end of file before the status is told.
      exitStatus_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      while (outputPipe_ != -1) Drain(100);
      continue;
    }
    if (NowNanoseconds() >= deadline) return false;
    Drain(10);
  }
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  return !file.fail();
}

}  // namespace

Status EnterPrivateNetwork() {
  // Read before unshare, since in a new user namespace both show the overflow id until mapped.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      const int code = errno;
      return Status::Error("unshare(CLONE_NEWNET): " + SystemErrorText(code), code);
    }
  } else {
    // An ordinary user lacks the right to make a network namespace alone; the new user namespace
    // grants it.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      const int code = errno;
      return Status::Error("unshare(CLONE_NEWUSER|CLONE_NEWNET): " + SystemErrorText(code), code);
    }
    // Comes first because an unprivileged process may write gid_map only once setgroups is denied.
    WriteFile("/proc/self/setgroups", "deny");
    // User 1000 writes "1000 1000 1": one id, mapped to itself.
    if (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return Status::Error("cannot map the user into the new namespace");
    }
  }
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  ::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = control != -1 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  int code = errno;
  if (control != -1) ::close(control);
  if (!up) return Status::Error("bringing lo up: " + SystemErrorText(code), code);
  return Status();
}

}  // namespace testsupport
