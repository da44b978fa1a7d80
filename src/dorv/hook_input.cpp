/*
 * Turns a hook's JSON into a HookInput without building a document. read_hook_input takes a
 * bounded piece of the stream and notes whether more followed; parse_hook_input runs the SAX
 * handler over it, which copies the wanted top-level texts as they arrive. Fields filled before an
 * error therefore survive it, and a cut input can still be used.
 */
#include "dorv/hook_input.h"

#include <nlohmann/json.hpp>

namespace kiv::dorv {

namespace {

using nlohmann::json;

// Collects the top-level text members and stops at the first error, which
// for a cut input is the cut itself: what came before still counts.
class TopLevelTexts : public nlohmann::json_sax<json> {
 public:
  explicit TopLevelTexts(HookInput& out) : out_(out) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    // Must come before value(), which forgets the member name.
    if (depth_ == 1 && member_) take(*member_, text);
    return value();
  }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the input is not an object
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) member_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    if (depth_ == 0) return false;  // a scalar, not an object
    if (depth_ == 1) member_.reset();
    return true;
  }
  bool open() {
    if (depth_ == 1) member_.reset();
    ++depth_;
    return true;
  }
  bool close() {
    // Cannot fall below 0, as the parser reports an end only for something it opened.
    --depth_;
    return true;
  }
  void take(const std::string& name, const std::string& text) {
    std::string* target = name == "session_id"        ? &out_.session_id
                          : name == "source"          ? &out_.source
                          : name == "reason"          ? &out_.reason
                          : name == "transcript_path" ? &out_.transcript_path
                                                      : nullptr;
    // The first non-empty text wins: with session_id given as "a" and then "b", "a" stays.
    if (target && target->empty()) *target = text;
  }

  HookInput& out_;
  int depth_ = 0;
  std::optional<std::string> member_;
};

}  // namespace

std::optional<HookInput> parse_hook_input(std::string_view input, bool cut) {
  HookInput out;
  TopLevelTexts sax(out);
  const bool whole = json::sax_parse(input, &sax);
  // A text broken by the cut is never reported, so no half session id gets through.
  if ((!whole && !cut) || out.session_id.empty()) return std::nullopt;
  return out;
}

std::optional<HookInput> read_hook_input(std::istream& in) {
  std::string input(kMaxHookInputBytes, '\0');
  in.read(input.data(), static_cast<std::streamsize>(input.size()));
  input.resize(static_cast<std::size_t>(in.gcount()));
  // An input of exactly the limit is whole, and its syntax errors still count; only a further byte
  // makes it cut.
  const bool cut =
      input.size() == kMaxHookInputBytes && in.peek() != std::istream::traits_type::eof();
  return parse_hook_input(input, cut);
}

}  // namespace kiv::dorv
