#include "server/app.h"

#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "server/prepare.h"
#include "serverkit/flags/server_flags.h"
#include "serverkit/log/log.h"
#include "serverkit/utils/quote.h"
#include "utils/flags/options.h"

namespace marrow::server {

namespace {

constexpr const char* kName = "Marrow-KB";
constexpr const char* kUsage = "Marrow KB";
constexpr const char* kVersion = "1.0.0";

std::vector<serverkit::flags::Option> baseFlags() {
  return {utils::flags::DirDepthOption(),      utils::flags::AdminUsernameOption(),
          utils::flags::AdminPasswordOption(), utils::flags::UploadLimitOption(),
          utils::flags::ConvertMemoryOption(), utils::flags::ReadOnlyOption(),
          utils::flags::InfoCacheOption()};
}

serverkit::flags::App newApp() {
  serverkit::flags::App app{.name = kName, .usage = kUsage, .version = kVersion};
  for (auto group : {serverkit::flags::ServerFlags(), serverkit::flags::AuthFlags(), baseFlags()}) {
    for (auto& option : group) app.options.push_back(std::move(option));
  }
  app.action = ServerApp;
  return app;
}

}  // namespace

serverkit::Status ServerApp(const serverkit::flags::Context& ctx) {
  if (!ctx.args.empty()) {
    return serverkit::Fail("invalid command: " + serverkit::utils::Quote(ctx.args[0]));
  }
  auto st = prepare();
  if (!st) MKB_LOG_ERROR("{}", st.error().Text());
  return st;
}

int Main(int argc, char** argv) {
  // Large blocks (an upload, a conversion's output) come from and go back to the
  // system directly. Left to glibc's sliding threshold, they would come from the
  // worker threads' arenas after the first large free and stay there, so one upload's
  // memory would add to the next one's peak.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing that threshold also fixes the trim threshold at 128 KiB, which would hand
  // the heap back after every large answer (an overview of a big library) only to
  // fault it in again for the next. Uploads trim explicitly when they are done.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto st = serverkit::flags::Run(newApp(), args, serverkit::flags::ProcessEnv, std::cout);
  std::cout.flush();
  if (!st) {
    std::cerr << st.error().Text() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace marrow::server
