/*
 * Writes notes to standard error and JSON to standard output, ignoring a failed write in both
 * cases.
 */
#include "dorv/cli_output.h"

#include "platform/console.h"

namespace kiv::dorv {

void say(const std::string& line) { (void)platform::write_stderr(line + "\n"); }

void print_json(const OrderedJson& value) {
  (void)platform::write_stdout(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) +
                               "\n");
}

}  // namespace kiv::dorv
