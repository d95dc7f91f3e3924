// The overview kept in memory against a fresh walk of the library: random sequences of
// changes, through the API and straight on disk, and after every one the answer of
// the running server must equal, byte for byte, what a walk of the same disk gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/base_response/response.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/library/info.h"
#include "service/library/library_feed.h"
#include "utils/flags/settings.h"

namespace {

namespace fs = std::filesystem;
using mkbtest::HttpResult;

// What the overview answers when it walks the library at this moment.
std::string walked() {
  // Runs in the test's own process, on the same disk and settings as the server. A failed walk is
  // wrapped as an error answer, since a random change may break the library and the server must
  // then report the very same error.
  auto info = marrow::service::Info();
  if (!info) {
    return serverkit::base_response::NewErrorResponse(&info.error(), nullptr).ToJson();
  }
  return serverkit::base_response::NewDataResponse(serverkit::base_response::SUCCESS,
                                                   info->ToJson())
      .ToJson();
}

// The parameter seeds the random sequence. Each test gets a new working directory and a new
// server, so no sequence starts from what another left behind.
class OverviewCacheTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    serverkit::auth::ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("overview-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "overview-pass";
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = "Authorization: " +
             serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
  }

  HttpResult admin(std::string_view path, const std::string& full_path,
                   const std::string& name = "") {
    return server_->Post(path,
                         R"({"full_path":")" + full_path + R"(","file_name":")" + name + "\"}",
                         "application/json", {admin_});
  }
  // The document's text is its own name as a heading, so different names give different content.
  HttpResult upload(const std::string& full_path, const std::string& name) {
    const std::string b = "b0undary";
    const std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\n" + full_path +
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
        "\"\r\n\r\n# " + name + "\r\n--" + b + "--\r\n";
    return server_->Post("/v1/admin/upload", body, "multipart/form-data; boundary=" + b, {admin_});
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

// The library's directories (relative to static/, "" for the root), hidden ones too.
std::vector<std::string> folders() {
  // The root is in the list from the start, so it is never empty, even when static/ cannot be
  // read; pick() relies on that.
  std::vector<std::string> out = {""};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("static", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so a link to a directory would count as one without the second
    // test. Links are left out, and each folder appears under its real path only.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      out.push_back(fs::relative(it->path(), "static").string());
    }
  }
  return out;
}

// The entries directly in a folder.
std::vector<std::string> entries(const std::string& folder) {
  // A folder that is missing or unreadable gives an empty list instead of an exception. Links and
  // hidden names are included.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("static") / folder, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

TEST_P(OverviewCacheTest, EqualsAFreshWalkAfterEveryChange) {
  // The seed fixes the random numbers, but the choices also depend on the order in which the file
  // system lists folders and entries.
  std::mt19937 rng(GetParam());
  auto pick = [&rng](const auto& v) {
    // The list must not be empty: size() - 1 would wrap around to the largest size_t and the index
    // would run far past the end.
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  // A small set, so that names soon collide: a file is written where a directory stands, or a
  // directory takes the name .ordered. It mixes documents, hidden names, names without .md, a
  // space and a non-ASCII letter.
  const std::vector<std::string> names = {"a.md", "b.md", "Intro.md", "sub",   "x.md.html", ".h.md",
                                          ".hid", "PV",   "c d.md",   "深.md", ".ordered"};
  auto path = [](const std::string& folder, const std::string& name) {
    return (fs::path("static") / folder / name).string();
  };
  constexpr int kSteps = 120;
  for (int step = 0; step < kSteps; ++step) {
    // Listed again on every step, because the step before may have removed, moved or added
    // folders.
    const std::string folder = pick(folders());
    const std::string name = pick(names);
    const std::vector<std::string> here = entries(folder);
    // In an empty folder this falls back to a name that is not there, so removing, moving or
    // touching a missing entry is tried as well.
    const std::string existing = here.empty() ? name : pick(here);
    // Both ends are included, which makes 14 outcomes: 0 to 12 have their own case and 13 falls to
    // default.
    const int op = std::uniform_int_distribution<int>(0, 13)(rng);
    std::error_code ec;
    std::string what;
    switch (op) {
      case 0:
        // The API answers are ignored throughout: a refusal is as good a step as a success, since
        // only the overview afterwards is judged.
        what = "api mkdir";
        (void)admin("/v1/admin/mkdir", folder.empty() ? name : folder + "/" + name);
        break;
      case 1:
        // Uploads always end in .md, so x.md.html becomes x.md.html.md and sub becomes sub.md.
        what = "api upload";
        (void)upload(folder, name.ends_with(".md") ? name : name + ".md");
        break;
      case 2:
        what = "api delete";
        (void)admin("/v1/admin/delete", folder, existing);
        break;
      case 3:
        what = "api order";
        (void)admin(rng() % 2 ? "/v1/admin/order/increase" : "/v1/admin/order/decrease", folder,
                    existing);
        break;
      case 4:
        what = "write";
        std::ofstream(path(folder, name)) << "# " << step;
        break;
      case 5:
        what = "mkdir";
        fs::create_directories(path(folder, name), ec);
        break;
      case 6:
        what = "rm";
        // Takes a file, a link or an empty directory. A directory with entries stays, and the
        // error lands in ec.
        fs::remove(path(folder, existing), ec);
        break;
      case 7:
        what = "rm -r";
        // At the root this can take a whole top-level folder away. A link is removed without
        // touching its target.
        fs::remove_all(path(folder, existing), ec);
        break;
      case 8: {
        what = "mv";
        const std::string to = pick(folders());
        // Can replace a file already at the destination. Impossible moves, such as a folder into
        // itself, only set ec.
        fs::rename(path(folder, existing), path(to, name), ec);
        break;
      }
      case 9:
        what = "symlink";
        // The target counts from the link's folder: in static/Defenses it leads to static/Attacks,
        // while in static/ itself it points beside the library, where nothing exists. "nowhere"
        // usually dangles.
        fs::create_symlink(rng() % 2 ? "../Attacks" : "nowhere", path(folder, name), ec);
        break;
      case 10: {
        what = ".ordered in place";
        const std::string p = path(folder, ".ordered");
        // Truncates and rewrites the existing file, so no new directory entry appears when
        // .ordered is already there. The open fails if an earlier step made .ordered a directory,
        // and the step then changes nothing.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          const std::string body = rng() % 3 == 0
                                       ? "not json"
                                       : R"([{"file_name":")" + existing + R"(","order":)" +
                                             std::to_string(rng() % 5 + 1) + "}]";
          EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
          ::close(fd);
        }
        break;
      }
      case 11: {
        what = "touch";
        // The access time is left alone. The modification time goes back to a moment in the past,
        // so a cache that only looked for newer times would miss it. Links are touched themselves,
        // not their targets.
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(1000000000 + rng() % 100000), 0}};
        ::utimensat(AT_FDCWD, path(folder, existing).c_str(), times, AT_SYMLINK_NOFOLLOW);
        break;
      }
      case 12:
        // Both modes keep full access for the owner, so the test can still read the library
        // afterwards.
        what = "chmod";
        ::chmod(path(folder, existing).c_str(), rng() % 2 ? 0755 : 0700);
        break;
      default:
        what = "guest login";
        (void)server_->Post("/v1/auth/login/guest", "");
        break;
    }
    // There is no pause between the change and the request: the server has to notice the change
    // before it answers. ASSERT stops at the first difference, because later steps would only
    // build on it.
    const std::string want = walked();
    ASSERT_EQ(server_->Fetch("/v1/info").body, want)
        << "step " << step << ": " << what << " " << folder << " / " << name << " / " << existing;
  }
}

// Where the library cannot be watched, one WARNING, and the overview is walked for
// every request: still never older than the disk.
TEST_P(OverviewCacheTest, WithoutWatchesEveryRequestWalks) {
  // The feed is shared by the whole process. The call with 0 near the end puts watching back, and
  // the last comparison checks that the answers are still right after it.
  marrow::service::ResetLibraryFeedForTest(1);
  ::testing::internal::CaptureStdout();
  const std::string first = server_->Fetch("/v1/info").body;
  EXPECT_EQ(first, walked());
  std::ofstream("static/Attacks/new.md") << "x";
  EXPECT_EQ(server_->Fetch("/v1/info").body, walked());
  // Shows that the new document really altered the answer, so the equal results above are not two
  // copies of an unchanged overview.
  EXPECT_NE(server_->Fetch("/v1/info").body, first);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // Three requests run while the output is captured, and the warning must still appear once, not
  // once per request.
  size_t warnings = 0;
  for (size_t at = log.find("cannot watch the library"); at != std::string::npos;
       at = log.find("cannot watch the library", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find(R"("level":"WARN")"), std::string::npos) << log;
  marrow::service::ResetLibraryFeedForTest(0);
  EXPECT_EQ(server_->Fetch("/v1/info").body, walked());
}

// info_cache=off: the literal walk for every request, the same bytes.
TEST_P(OverviewCacheTest, InfoCacheOffWalksEveryTime) {
  // Switched after the server has started, and shared by the process, so it must be turned on
  // again at the end. The checks between are EXPECT, which do not return early and skip that line.
  marrow::utils::flags::InfoCache = false;
  EXPECT_EQ(server_->Fetch("/v1/info").body, walked());
  std::ofstream("static/Defenses/new.md") << "x";
  EXPECT_EQ(server_->Fetch("/v1/info").body, walked());
  marrow::utils::flags::InfoCache = true;
}

// All three tests run once per value, but only the random sequence uses the seed.
INSTANTIATE_TEST_SUITE_P(Seeds, OverviewCacheTest, ::testing::Values(1u, 2u, 3u));

// A thread keeps making and removing documents and nested folders, as another process
// would, while the overview is asked for, walked for every request and kept in memory:
// no answer fails because an entry went away under the walk, and once the changes stop
// the answer is the disk's again.
class OverviewChurnTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("churn-test-salt-0123456789abcdef", "churn-pass"));
    marrow::utils::flags::InfoCache = GetParam();
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
  }
  void TearDown() override {
    server_.reset();
    marrow::utils::flags::InfoCache = true;
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

// Steps that each make a document and a folder with a folder nested in it, documents in
// both, and remove what the step kWindow before made, so that entries keep vanishing
// everywhere in the categories: after a listing, before a status query, before a
// folder is opened or read.
void churn(const std::atomic<bool>& stop) {
  constexpr int kMaxSteps = 10'000'000;
  constexpr int kWindow = 64;
  // Newer names sort first, so the walk queries the entries next to go last.
  auto unit = [](int step) {
    return fs::path("static") / (step % 2 ? "Attacks" : "Defenses") /
           ("c" + std::to_string(kMaxSteps - step));
  };
  std::error_code ec;
  for (int step = 0; step < kMaxSteps && !stop; ++step) {
    const fs::path made = unit(step);
    fs::create_directories(made / "deep", ec);
    std::ofstream(made.string() + ".md") << "# " << step;
    std::ofstream(made / "a.md") << "# a";
    std::ofstream(made / "deep" / "b.md") << "# b";
    if (step >= kWindow) {
      const fs::path old = unit(step - kWindow);
      fs::remove(old.string() + ".md", ec);
      fs::remove_all(old, ec);
    }
  }
}

TEST_P(OverviewChurnTest, ChangesUnderTheWalkNeverFailIt) {
  constexpr int kRequests = 2000;
  std::atomic<bool> stop{false};
  std::thread changer(churn, std::cref(stop));
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < kRequests; ++i) {
    HttpResult got = server_->Fetch("/v1/info");
    if (got.status != 200 || !got.body.starts_with(R"({"code":0,)")) {
      if (failed++ == 0) first_failure = "request " + std::to_string(i) + ": " + got.body;
    }
  }
  stop = true;
  changer.join();
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(server_->Fetch("/v1/info").body, walked());
}

INSTANTIATE_TEST_SUITE_P(InfoCache, OverviewChurnTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
