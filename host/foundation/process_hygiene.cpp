#include "host/foundation/process_hygiene.h"

#include <csignal>

namespace kelvane::host::foundation {

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelvane::host::foundation
