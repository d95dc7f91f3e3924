// GET /v1/info on a library of 200 directories and 5,000 documents against the floor
// under it: a bare walk with opendir, readdir, lstat and one ordering-file read per
// directory, no tree and no JSON. Prints the median of each and the ratio; asserts
// nothing.
//
//   info_bench BINARY PORT WORKDIR
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library_files.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// 2 categories x 10 folders x (1 + 9 subfolders) = 200 folders, 25 documents each,
// every document with its HTML, every folder with an ordering file listing it all.
void makeLibrary(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  // Subfolders are ranked before documents: with nine of them, topic-0 gets order 1, topic-8 order
  // 9 and document-0 order 10. The directory must already exist, because opening a file does not
  // create it.
  auto fill = [](const std::string& dir, const std::vector<std::string>& subdirs) {
    std::vector<std::string> names = subdirs;
    for (int d = 0; d < 25; ++d) {
      const std::string name = "document-" + std::to_string(d) + ".md";
      marrow::bench::WriteFile(dir + "/" + name, "# Title\n\nSome text.\n");
      marrow::bench::WriteFile(dir + "/" + name + ".html",
                               "<h1 id=\"title\">Title</h1>\n<p>Some text.</p>\n");
      names.push_back(name);
    }
    marrow::bench::WriteFile(dir + "/.ordered", marrow::bench::OrderedJson(names));
  };
  for (const char* category : {"Attacks", "Defenses"}) {
    const std::string c = root + "/" + category;
    ::mkdir(c.c_str(), 0755);
    std::vector<std::string> folders;
    for (int f = 0; f < 10; ++f) {
      const std::string folder = "folder-" + std::to_string(f);
      folders.push_back(folder);
      const std::string fd = c + "/" + folder;
      ::mkdir(fd.c_str(), 0755);
      std::vector<std::string> subs;
      for (int s = 0; s < 9; ++s) {
        const std::string sub = "topic-" + std::to_string(s);
        subs.push_back(sub);
        ::mkdir((fd + "/" + sub).c_str(), 0755);
        fill(fd + "/" + sub, {});
      }
      fill(fd, subs);
    }
    marrow::bench::WriteFile(c + "/.ordered", marrow::bench::OrderedJson(folders));
  }
}

// The floor: what any overview has to do on disk.
size_t bareWalk(const std::string& dir) {
  size_t entries = 0;
  char buf[65536];
  // The content is read and thrown away, for its cost alone. A directory without the file is fine;
  // makeLibrary writes none in the root.
  const int ofd = ::open((dir + "/.ordered").c_str(), O_RDONLY | O_CLOEXEC);
  if (ofd >= 0) {
    while (::read(ofd, buf, sizeof buf) > 0) {
    }
    ::close(ofd);
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // Skips the entries . and .., which would make the recursion revisit the same directories, and
    // also .ordered. For the generated library alone the count is thus 200 x 50 files plus 202
    // directories, 10202.
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st {};
    // The name is looked up relative to the open directory. Links are not followed: a link to a
    // directory counts as one entry and cannot lead the walk into a loop.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++entries;
    // d stays open and buf stays on the stack during the recursion, so each level costs one
    // descriptor and 64 KiB; the generated tree has four levels of directories.
    if (S_ISDIR(st.st_mode)) entries += bareWalk(dir + "/" + n);
  }
  ::closedir(d);
  return entries;
}

// Returns a socket that the caller must close, or -1 when the loopback port does not accept.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET /v1/info on a kept-alive connection; the body's size, 0 on failure.
size_t fetchInfo(int fd) {
  const char req[] = "GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
  // The size leaves out the terminating NUL. With MSG_NOSIGNAL, a connection closed by the server
  // is an error return here instead of a SIGPIPE that would end the benchmark.
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) <= 0) return 0;
  std::string in;
  char buf[65536];
  size_t header_end = std::string::npos, length = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      const size_t cl = in.find("Content-Length: ");
      // The answer must state its length in exactly this spelling; a chunked one counts as a
      // failure. A match past header_end lies in the body.
      if (cl == std::string::npos || cl > header_end) return 0;
      length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    }
    // The 4 is the length of the separator after the headers: with header_end 150 and length 5000,
    // the answer is complete at 5154 bytes.
    if (in.size() >= header_end + 4 + length) return length;
  }
}

// v is a copy, so the caller's samples keep their order. It must not be empty. For 101 samples,
// index 50 is the exact middle.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BINARY PORT WORKDIR\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const std::string work = argv[3];
  makeLibrary(work + "/static");

  constexpr int kRuns = 101;
  std::vector<double> floor_ms, server_ms;
  size_t entries = 0;
  // Timed once, before this program starts a server, and used as the floor for both modes.
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    entries = bareWalk(work + "/static");
    floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // The walk for every request, then the overview kept in memory.
  for (const char* mode : {"off", "on"}) {
    ::setenv("INFO_CACHE", mode, 1);
    server_ms.clear();
    const pid_t pid = marrow::bench::StartServer(argv[1], argv[2], argv[3]);
    int fd = -1;
    // Up to 500 tries with 10 ms pauses give the server about five seconds to start listening.
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = connectTo(port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t body = 0;
    if (fd >= 0) {
      body = fetchInfo(fd);  // warm-up
      // A failed connection or warm-up leaves no samples, which the size check catches after
      // StopServer has been called.
      for (int i = 0; i < kRuns && body != 0; ++i) {
        const auto t0 = Clock::now();
        body = fetchInfo(fd);
        server_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
    }
    marrow::bench::StopServer(pid);
    if (server_ms.size() != kRuns) {
      std::printf("GET /v1/info: the server did not answer\n");
      return 1;
    }
    const double f = medianMs(floor_ms), s = medianMs(server_ms);
    std::printf(
        "GET /v1/info (info_cache=%s), %zu entries, %zu-byte answer: p50 %.2f ms; bare walk p50 "
        "%.2f ms; ratio %.2f (%s)\n",
        mode, entries, body, s, f, s / f,
        std::string_view(mode) == "off" ? "target <= 1.50" : "target p50 <= 1 ms");
  }
  return 0;
}
