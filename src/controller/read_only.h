#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// Every administrator and login route on a read-only instance: 403 with the
// ReadOnlyInstance envelope, and the chain stops. Its admission check refuses every
// request, so this answers before any body is read.
void RefuseOnReadOnly(serverkit::http::Context& c);
bool ReadOnlyAdmits(const serverkit::http::Request& req);

}  // namespace marrow::controller
