/*
 * Walks the words with one cursor that moves only on a match, so a caller can try its options in
 * turn. A stored error makes Done true, which stops the matching here.
 */
#include "args.h"

namespace kolvi_cli {

bool Args::Flag(std::string_view name) {
  if (Done() || args_[next_] != name) return false;
  ++next_;
  return true;
}

bool Args::Value(std::string_view name, std::string& value) {
  if (Done()) return false;
  std::string_view word = args_[next_];
  if (word == name) {
    // Reports a match although nothing is taken: the option was recognised, and the error ends the
    // parse.
    if (next_ + 1 >= args_.size()) {
      Fail(std::string(name) + " needs a value");
      return true;
    }
    value = args_[next_ + 1];
    next_ += 2;
    return true;
  }
  // "--opt=" gives an empty value.
  if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
    value = std::string(word.substr(name.size() + 1));
    ++next_;
    return true;
  }
  return false;
}

bool Args::NextIsOption() const {
  if (Done()) return false;
  std::string_view word = args_[next_];
  if (word.size() < 2 || word[0] != '-') return false;
  return !(word[1] >= '0' && word[1] <= '9');
}

}  // namespace kolvi_cli
