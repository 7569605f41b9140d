#include "orvane/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "orvane/fileio.hpp"
#include "orvane/text.hpp"

extern char** environ;

namespace orvane::process {
namespace {

using fileio::Fd;

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + text::ErrnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string name = sigdescr_np(sig) != nullptr ? sigdescr_np(sig) : "signal " + std::to_string(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    std::string out = "signal: " + name;
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return "exit status unknown";
}

namespace {

// The tool's three standard streams: bytes or /dev/null in, drained pipes
// or /dev/null out; nothing of ours past descriptor 2.
struct Streams {
  FileActions actions;
  Pipe in, out, err;
};

Status RouteStreams(const RunSpec& tool, Streams& st) {
  const auto route_null = [&](int target, int flags) {
    posix_spawn_file_actions_addopen(st.actions.get(), target, "/dev/null", flags, 0);
  };
  if (tool.input == Input::kBytes) {
    auto p = MakePipe();
    if (!p) return p.error();
    st.in = std::move(p.value());
    posix_spawn_file_actions_adddup2(st.actions.get(), st.in.read.get(), STDIN_FILENO);
  } else {
    route_null(STDIN_FILENO, O_RDONLY);
  }
  const auto route_output = [&](Output mode, int target, Pipe& pipe) -> Status {
    if (mode == Output::kNullDevice) {
      route_null(target, O_WRONLY);
    } else if (mode == Output::kDrain) {
      auto p = MakePipe();
      if (!p) return p.error();
      pipe = std::move(p.value());
      posix_spawn_file_actions_adddup2(st.actions.get(), pipe.write.get(), target);
    }
    return Ok();
  };
  if (Status s = route_output(tool.stdout_mode, STDOUT_FILENO, st.out); !s) return s;
  if (Status s = route_output(tool.stderr_mode, STDERR_FILENO, st.err); !s) return s;
  posix_spawn_file_actions_addclosefrom_np(st.actions.get(), 3);
  return Ok();
}

// Starts the tool. The installer ignores SIGPIPE; the tool starts with
// default dispositions and an empty signal mask, in a process group of its
// own, so that at the time limit whatever it started goes with it (daemons
// that detach properly leave the group first).
Result<pid_t> Spawn(const RunSpec& tool, Streams& st) {
  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.path.c_str()));
  for (const auto& a : tool.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, tool.path.c_str(), st.actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Fail("fork/exec " + tool.path + ": " + text::ErrnoText(rc));
  st.in.read.Reset();
  st.out.write.Reset();
  st.err.write.Reset();
  return pid;
}

// Writes the tool's input and closes it. A tool that closed its input before
// reading is no error, and the SIGPIPE that the write raises must not end the
// installer: it is blocked for the write and a pending one is consumed.
// Returns the stream error, if any.
std::string FeedInput(const RunSpec& tool, Pipe& in) {
  std::string stream_error;
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  std::string_view rest = tool.input_bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(in.write.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      } else {
        stream_error = "write |1: " + text::ErrnoText(errno);
      }
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  in.write.Reset();
  return stream_error;
}

struct Ending {
  int status = 0;
  bool timed_out = false;
  std::string stream_error;
};

// Drains the tool's output (dropped as it arrives, so memory stays flat)
// until it has exited and closed both streams, or the deadline passes. At
// the deadline the tool's whole process group is killed: the tool if it is
// still running, and any child of it still holding an output stream. Always
// reaps the tool.
Ending WaitFor(pid_t pid, Streams& st, std::chrono::steady_clock::time_point deadline) {
  Ending e;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  std::array<char, 65536> sink{};
  while (!exited || st.out.read.get() >= 0 || st.err.read.get() >= 0) {
    std::vector<pollfd> fds;
    if (st.out.read.get() >= 0) fds.push_back({st.out.read.get(), POLLIN, 0});
    if (st.err.read.get() >= 0) fds.push_back({st.err.read.get(), POLLIN, 0});
    if (!exited && pidfd.get() >= 0) fds.push_back({pidfd.get(), POLLIN, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      e.timed_out = true;
      break;
    }
    const int timeout = pidfd.get() >= 0 ? static_cast<int>(std::min<long long>(left.count(), 1000000)) : 50;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      e.stream_error = "poll: " + text::ErrnoText(errno);
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0 || p.fd == pidfd.get()) continue;
      const ssize_t n = ::read(p.fd, sink.data(), sink.size());
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0) e.stream_error = "read |0: " + text::ErrnoText(errno);
      (p.fd == st.out.read.get() ? st.out.read : st.err.read).Reset();
    }
    if (!exited && ::waitpid(pid, &e.status, WNOHANG) == pid) exited = true;
  }
  // The group outlives a reaped leader while any member is left, and its
  // id is not given to another process meanwhile.
  if (e.timed_out) ::kill(-pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &e.status, 0) < 0 && errno == EINTR) {
    }
  }
  return e;
}

}  // namespace

Status PosixRunner::Run(const RunSpec& tool) {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  Streams st;
  if (Status s = RouteStreams(tool, st); !s) return s;
  auto pid = Spawn(tool, st);
  if (!pid) return pid.error();
  std::string stream_error;
  if (tool.input == Input::kBytes) stream_error = FeedInput(tool, st.in);
  Ending e = WaitFor(pid.value(), st, deadline);
  if (e.timed_out) {
    return Fail("time limit of " + std::to_string(limit_.count() / 1000) + " s reached (" +
                DescribeWaitStatus(e.status) + ")");
  }
  if (!(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0)) return Fail(DescribeWaitStatus(e.status));
  if (!e.stream_error.empty()) stream_error = e.stream_error;  // the later error counts
  if (!stream_error.empty()) return Fail(stream_error);
  return Ok();
}

}  // namespace orvane::process
