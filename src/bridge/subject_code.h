// The one reversible rule that puts agent ids and site ids into NATS subject
// tokens and key-value keys, and the subjects and keys built with it.
//
// A token keeps ASCII letters, digits, "-" and "_"; every other byte (".",
// "*", ">", white space, "=", "@", every byte of a multi-byte character) is
// written "=" and two upper-case hex digits. So a token never holds a
// separator or a wildcard, fits the key alphabet [-/_=.a-zA-Z0-9], and every
// valid id has exactly one token: decode_token refuses any other spelling
// (lower-case hex, an escaped byte that would be kept). Thread-safe; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::bridge {

enum class RemoteKind { msg, alarm };

std::string encode_token(std::string_view text);
// The text of a token encode_token made; ErrorKind::invalid_data otherwise.
[[nodiscard]] Result<std::string> decode_token(std::string_view token);

// "kiv.<site>.<agent>.msg" or ".alarm", both tokens encoded.
std::string message_subject(std::string_view site, std::string_view agent, RemoteKind kind);
// "kiv.<site>.>": every message for one site.
std::string site_filter(std::string_view site);

struct ParsedSubject {
  std::string site;
  std::string agent;
  RemoteKind kind = RemoteKind::msg;
};
// The parts of a message subject; ErrorKind::invalid_data for any other
// subject (a wrong shape, a token that does not decode, an unknown kind).
[[nodiscard]] Result<ParsedSubject> parse_subject(std::string_view subject);

// "<site>.<agent>", both encoded: an agent's key in the KIV_AGENTS bucket.
std::string agent_key(std::string_view site, std::string_view agent);
// The site and agent of such a key; nullopt for any other key.
std::optional<std::pair<std::string, std::string>> parse_agent_key(std::string_view key);

}  // namespace kiv::bridge
