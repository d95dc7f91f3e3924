#pragma once

#include "serverkit/error/error.h"
#include "serverkit/flags/cli.h"

namespace marrow::server {

// The application action: refuses positional arguments, then runs start-up, which
// returns only when it fails. The failure is logged and handed back.
[[nodiscard]] serverkit::Status ServerApp(const serverkit::flags::Context& ctx);

// Runs the program with the process's arguments and environment; the exit status.
int Main(int argc, char** argv);

}  // namespace marrow::server
