#pragma once

#include <chrono>
#include <string>

#include "serverkit/http/context.h"

namespace serverkit::http {

// Runs the rest of the chain, then writes one line for the request to standard
// output: time, status, latency, client address, method, path and query, and any
// errors recorded for the request.
Handler RequestLogger();

// Turns an exception escaping a later handler into a 500 with an empty body, reports
// the request (its "Authorization" masked) and the stack on standard error, and lets
// the server go on.
Handler Recovery();

// Go-style duration text: "850ns", "12.5µs", "3.2ms", "1.5s".
std::string FormatLatency(std::chrono::nanoseconds d);

}  // namespace serverkit::http
