// Bench program, native Linux only: copies a tree with plain read and write through one buffer
// of CopyDir's size, the fastest any copy that moves the bytes through user space can be here.
// Walks like CopyDir (names sorted, the followed status decides the kind, a short read that
// reaches the size found at the open ends a file). Prints seconds=... for bench/bench.py.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// User and system time of this process so far: on a busy machine less disturbed than wall time,
// as copy_bench reports it for CopyDir.
double CpuSeconds() {
  rusage usage = {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CopyDir's buffer (src/fileutil/copy.cpp); bench.py passes it again so that both stay equal.
constexpr std::size_t kDefaultBuffer = std::size_t{1} << 20;

struct Copier {
  std::unique_ptr<char[]> buffer;
  std::size_t size = 0;
  std::string failed;  // what failed, with errno's text

  bool Fail(const std::string& what) {
    failed = what + ": " + std::strerror(errno);
    return false;
  }

  bool File(const std::string& src, const std::string& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail("open " + src);
    struct stat st = {};
    if (::fstat(in, &st) != 0) {
      ::close(in);
      return Fail("fstat " + src);
    }
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      ::close(in);
      return Fail("open " + dst);
    }
    bool ok = true;
    off_t copied = 0;
    for (;;) {
      const ssize_t got = ::read(in, buffer.get(), size);
      if (got < 0) {
        if (errno == EINTR) continue;
        ok = Fail("read " + src);
        break;
      }
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          ok = Fail("write " + dst);
          break;
        }
        done += put;
      }
      if (!ok) break;
      copied += got;
      if (static_cast<std::size_t>(got) < size && copied >= st.st_size) break;
    }
    if (::close(out) != 0 && ok) ok = Fail("close " + dst);
    ::close(in);
    return ok;
  }

  bool Tree(const std::string& src, const std::string& dst) {
    DIR* dir = ::opendir(src.c_str());
    if (dir == nullptr) return Fail("opendir " + src);
    if (::mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail("mkdir " + dst);
      ::closedir(dir);
      return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    if (!listed) return Fail("readdir " + src);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string s = src + "/" + name;
      const std::string d = dst + "/" + name;
      struct stat st = {};
      if (::stat(s.c_str(), &st) != 0) return Fail("stat " + s);
      if (!(S_ISDIR(st.st_mode) ? Tree(s, d) : File(s, d))) return false;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: rw_copy SRC DST [buffer KiB]\n");
    return 2;
  }
  Copier copier;
  copier.size = argc == 4 ? std::strtoull(argv[3], nullptr, 10) << 10 : kDefaultBuffer;
  if (copier.size == 0) {
    std::fprintf(stderr, "rw_copy: the buffer must not be empty\n");
    return 2;
  }
  const double cpu_before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  copier.buffer = std::unique_ptr<char[]>(new char[copier.size]);
  const bool ok = copier.Tree(argv[1], argv[2]);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!ok) {
    std::fprintf(stderr, "rw_copy: %s\n", copier.failed.c_str());
    return 1;
  }
  std::printf("seconds=%.6f cpu_seconds=%.6f buffer=%zu\n", elapsed.count(),
              CpuSeconds() - cpu_before, copier.size);
  return 0;
}
