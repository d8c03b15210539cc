#pragma once

#include <boost/outcome/basic_result.hpp>
#include <boost/outcome/policy/terminate.hpp>

namespace zorvik::httpd {

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

// How every function of the server that can fail says so: it returns a
// Result, either what it made or why it could not (an errno for a system
// call, the status to refuse a request with, the way a read went wrong),
// never an out-parameter or a sentinel value. Reading the side that is not
// there ends the program instead of reading garbage. The one exception is a
// private helper that opens a descriptor inside its own file: it answers as
// open(2) does (-1 and errno, which a UniqueFd holds as no descriptor), and
// its caller turns that into a Result.
template <typename Value, typename Failure>
using Result = outcome::basic_result<Value, Failure, outcome::policy::terminate>;

using outcome::failure;
using outcome::success;

} // namespace zorvik::httpd
