// The call hooks in front of a host interpreter's DO and FUNC handlers.
// A build without a host installs nothing.
#pragma once

namespace krel {

void hookinstall();

}  // namespace krel
