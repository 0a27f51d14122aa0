#pragma once
// A subcommand's arguments, taken one at a time: flags, options with a value
// ("--opt VALUE" or "--opt=VALUE") and positional words. A missing value is kept
// as the parse's error instead of being thrown.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolvi_cli {

class Args {
 public:
  explicit Args(std::span<const std::string> args) : args_(args.begin(), args.end()) {}

  bool Done() const { return failed() || next_ >= args_.size(); }

  // Takes the next word when it is exactly the flag.
  bool Flag(std::string_view name);
  // Takes the next word when it is the option, and its value.
  bool Value(std::string_view name, std::string& value);
  // True when the next word looks like an option ("-x", "--x"; "-" alone and
  // negative numbers do not).
  bool NextIsOption() const;
  // Takes the next word whatever it is.
  std::string Next() { return args_[next_++]; }

  void Fail(std::string error) {
    if (!error_) error_ = std::move(error);
  }
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  std::vector<std::string> args_;
  size_t next_ = 0;
  std::optional<std::string> error_;
};

}  // namespace kolvi_cli
