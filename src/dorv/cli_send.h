// "dorv send": one message to one recipient, to several, or to every agent
// with a live listener.
#pragma once

#include <string>

namespace kiv::dorv {

struct SendArgs {
  std::string recipient_id;  // one id or several separated by commas; "<id>@<site>" elsewhere
  bool all = false;          // every agent with a live listener instead
  bool all_sites = false;    // every listening agent of every site instead
  std::string sender_id;
  std::string body;
  bool urgent = false;  // the body goes out with the urgent mark (urgent_mark.h)
};

// One outcome line per recipient; the process's exit code: 1 when any
// message was lost.
int run_send(const SendArgs& args);

// Whether the send needs a broker (a recipient of another site, or
// --all-sites with a broker configured), read before the message is; false
// for a malformed list or configuration, which run_send reports.
bool send_needs_sites(const SendArgs& args);

}  // namespace kiv::dorv
