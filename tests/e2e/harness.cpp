#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <openssl/evp.h>
#include <zlib.h>

namespace e2e {

// TRAWLER_E2E_BINARY runs the suite against another build of the tool.
const char* trawler_path() {
  const char* other = std::getenv("TRAWLER_E2E_BINARY");
  return other && *other ? other : TRAWLER_BINARY;
}
const char* remote_sim_path() { return REMOTE_SIM_BINARY; }

// ------------------------------------------------------------ expected text

Expect& Expect::text(const std::string& s) {
  for (char c : s) {
    pending_ += c;
    if (c == '\n') {
      lines_.push_back({false, pending_});
      pending_.clear();
    }
  }
  return *this;
}

Expect& Expect::like(const std::string& regex) {
  if (!pending_.empty()) ADD_FAILURE() << "Expect::like in the middle of a line";
  lines_.push_back({true, regex});
  return *this;
}

Expect& Expect::progress(std::uint64_t total) {
  return text(">> MB received: " + std::to_string(static_cast<std::int32_t>(total >> 20)) + "!\n");
}

Expect& Expect::incomplete(std::uint64_t saved) {
  return like("Error: .*\\b[Ii]ncomplete\\b.*\\b" + std::to_string(saved) + "\\b.*");
}

Expect& Expect::oversize(std::uint32_t length) { return like(">> .*\\b" + std::to_string(length) + "\\b.*"); }

Expect& Expect::checkbyte(std::uint8_t b4, std::uint8_t b32, std::uint8_t b5, std::uint8_t blast,
                          std::uint32_t length) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                ">> Checkbyte Error: Byte[4] -> 0x%x -> 0x%x;  Byte[5] -> 0x%x -> 0x%x; DVD-Bytes -> %d!\n", b4, b32,
                b5, blast, static_cast<int>(length));
  return text(buf);
}

namespace {
std::string hex_lower(const unsigned char* d, unsigned int n) {
  std::string s;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    s += two;
  }
  return s;
}
}  // namespace

Expect& Expect::done(const std::vector<std::uint8_t>& saved, std::uint64_t frames, std::uint64_t resent,
                     bool ended) {
  text("\n>> Dumping done!\n");
  text(">> Saved: " + std::to_string(saved.size()) + " bytes; frames accepted: " + std::to_string(frames) +
       ", sent again: " + std::to_string(resent) + "\n");
  like(">> Time: [0-9]+\\.[0-9] s, [0-9]+\\.[0-9]{2} MiB/s");
  text(ended ? ">> End frame: received\n" : ">> End frame: not received, image incomplete\n");
  if (saved.empty()) return *this;
  auto digest = [&](const EVP_MD* md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(saved.data(), saved.size(), d, &n, md, nullptr);
    return hex_lower(d, n);
  };
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), saved.data(), static_cast<uInt>(saved.size()));
  char crc_hex[9];
  std::snprintf(crc_hex, sizeof crc_hex, "%08lx", static_cast<unsigned long>(crc));
  text(">> CRC32: " + std::string(crc_hex) + "\n");
  text(">> MD5: " + digest(EVP_md5()) + "\n");
  text(">> SHA-1: " + digest(EVP_sha1()) + "\n");
  return *this;
}

testing::AssertionResult Expect::matches(const std::string& out) const {
  std::vector<std::string> got;
  std::string cur;
  for (char c : out) {
    cur += c;
    if (c == '\n') {
      got.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) got.push_back(cur);
  std::vector<Line> want = lines_;
  if (!pending_.empty()) want.push_back({false, pending_});

  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    bool ok = i < got.size() && i < want.size();
    if (ok) {
      if (want[i].regex) {
        const std::string& g = got[i];
        ok = !g.empty() && g.back() == '\n' && std::regex_match(g.substr(0, g.size() - 1), std::regex(want[i].s));
      } else {
        ok = got[i] == want[i].s;
      }
    }
    if (!ok) {
      std::ostringstream msg;
      msg << "standard output differs at line " << i + 1 << "\n  expected: "
          << (i < want.size() ? (want[i].regex ? "/" + want[i].s + "/" : want[i].s) : "(end of output)")
          << "\n  actual:   " << (i < got.size() ? got[i] : "(end of output)") << "\n--- whole output ---\n"
          << out << "--- end ---";
      return testing::AssertionFailure() << msg.str();
    }
  }
  return testing::AssertionSuccess();
}

// ------------------------------------------------------------ the unit

namespace {

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

Unit::Unit() {
  stats.record_wire = true;
  options.image = nullptr;
}

Unit::~Unit() { stop(); }

void Unit::start() {
  chained_.on_command = [this](std::uint8_t cmd) {
    if (cmd == rs::kCmdDump && !watch_path.empty()) dump_base_ = file_size(watch_path);
    if (hooks.on_command) hooks.on_command(cmd);
    std::lock_guard<std::mutex> lock(mu_);
    ++events_;
    cv_.notify_all();
  };
  chained_.on_frame = [this](std::uint64_t frame, std::uint32_t length, bool resend) {
    if (hooks.on_frame) hooks.on_frame(frame, length, resend);
  };
  chained_.on_ack = [this](std::uint64_t frame, std::uint8_t ack, std::uint64_t acked) {
    if (!watch_path.empty()) {
      std::uint64_t size = file_size(watch_path);
      if (size != dump_base_ + acked)
        file_violations.push_back("at 0x" + hex({ack}) + " for frame " + std::to_string(frame) + " the file holds " +
                                  std::to_string(size) + " bytes, expected " + std::to_string(dump_base_ + acked));
    }
    if (hooks.on_ack) hooks.on_ack(frame, ack, acked);
    std::lock_guard<std::mutex> lock(mu_);
    ++events_;
    cv_.notify_all();
  };
  chained_.on_dump_end = hooks.on_dump_end;
  options.dump.hooks = &chained_;
  options.dump.stats = &stats;
  options.dump.stop_fd = stop_.fd();
  thread_ = std::thread([this] {
    rs::ServeEnd end = rs::serve(port_.master(), options);
    if (end == rs::ServeEnd::kHangUp || hang_up_) port_.hang_up();
  });
}

void Unit::stop() {
  stop_.raise();
  if (thread_.joinable()) thread_.join();
}

void Unit::hang_up_now() {
  hang_up_ = true;
  stop_.raise();
}

bool Unit::wait_events(std::size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_ >= n; });
}

// ------------------------------------------------------------ the tool

bool Finished::exited(int code) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }

Process::Process(const Launch& l) {
  const std::string prog = l.program.empty() ? trawler_path() : l.program;
  std::vector<std::string> args = {prog};
  args.insert(args.end(), l.args.begin(), l.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TRAWLER_PORT=", 13) != 0) env.emplace_back(*e);
  if (l.set_port && !l.port.empty()) env.push_back("TRAWLER_PORT=" + l.port);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2], err[2];
  if ((l.stdin_fd < 0 && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    if (l.controlling_terminal) ::setsid();
    ::dup2(l.stdin_fd >= 0 ? l.stdin_fd : in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (l.controlling_terminal) ::ioctl(0, TIOCSCTTY, 0);
    if (l.file_size_limit != RLIM_INFINITY) {
      rlimit lim{l.file_size_limit, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (l.pid_out) *l.pid_out = pid_;
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (in[1] >= 0) {
    std::size_t done = 0;
    while (done < l.keys.size()) {
      ssize_t w = ::write(in[1], l.keys.data() + done, l.keys.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(in[1]);
  }
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return;
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buf[65536];
  int* fd[2] = {&out_fd_, &err_fd_};
  std::string* dst[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*fd[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::read(*fd[i], buf, sizeof buf);
    if (r > 0) {
      dst[i]->append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      ::close(*fd[i]);
      *fd[i] = -1;
    }
  }
}

const std::string& Process::out() {
  pump(0);
  return out_;
}

bool Process::wait_output(const std::string& needle, int times, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int count = 0;
    for (std::size_t at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + needle.size()))
      ++count;
    if (count >= times) return true;
    if (std::chrono::steady_clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(50);
  }
}

bool Process::running() {
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

Finished Process::finish(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the tool did not end within " << timeout_ms << " ms; killed it";
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    pump(100);
  }
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return {out_, err_, status_};
}

Finished run_tool(Unit& unit, const std::vector<std::string>& args, const std::string& keys, rlim_t file_size_limit,
                  std::atomic<pid_t>* pid_out) {
  Launch l;
  l.args = args;
  l.keys = keys;
  l.port = unit.port();
  l.file_size_limit = file_size_limit;
  l.pid_out = pid_out;
  Process p(l);
  return p.finish();
}

// ------------------------------------------------------------ files

TempDir::TempDir() {
  char tmpl[] = "/tmp/trawler-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::uint8_t> sample(std::uint64_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> v(size);
  rs::fill_sample(seed, 0, v.data(), v.size());
  return v;
}

testing::AssertionResult same_bytes(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  if (got == want) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return testing::AssertionFailure() << "file has " << got.size() << " bytes, expected " << want.size()
                                     << "; first difference at offset " << i;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

}  // namespace e2e
