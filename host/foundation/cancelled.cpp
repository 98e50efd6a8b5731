#include "host/foundation/cancelled.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kelvane::host::foundation {

bool isCancellation(const boost::system::error_code& ec) noexcept {
  return ec == boost::asio::error::operation_aborted;
}

bool isCancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& err) {
    return isCancellation(err.code());
  } catch (...) {
    return false;
  }
}

void rethrowMapped(std::exception_ptr e) {
  if (isCancellation(e)) throw Cancelled();
  std::rethrow_exception(e);
}

void throwIfFailed(const boost::system::error_code& ec) {
  if (!ec) return;
  if (isCancellation(ec)) throw Cancelled();
  throw boost::system::system_error(ec);
}

}  // namespace kelvane::host::foundation
