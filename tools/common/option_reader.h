#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace installer::tools {

// A command line the tool cannot take; the message says what is wrong with it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a tool's command line may hold besides "--name value" options.
struct OptionRules {
  std::vector<std::string> known = {};  // the option names taken; empty: any word starting with "-"
  std::vector<std::string> flags = {};  // names that stand alone, without a value
  bool positional = true;               // plain words are kept; otherwise each is an unknown option
  bool repeatable = true;               // an option may be given more than once
};

// The options, flags and plain words of a command line, in the order given.
class Options {
 public:
  // Reads argv[first] to argv[argc - 1]. A word starting with "-" (other than "-" alone) is an
  // option and the next word its value, whatever it looks like. Throws UsageError:
  // "unknown option NAME", "NAME needs a value", "NAME given twice".
  Options(int argc, char** argv, int first, const OptionRules& rules);

  // Whether the option or flag was given.
  bool Has(const std::string& name) const;
  // The value of an option given exactly once; otherwise "needs exactly one NAME".
  std::string One(const std::string& name) const;
  // `fallback` when the option is absent, else One(name).
  std::string Optional(const std::string& name, const std::string& fallback) const;
  // Every value of the option, in order.
  std::vector<std::string> All(const std::string& name) const;
  // "needs NAME" for the first of `names` that is absent.
  void Require(std::initializer_list<const char*> names) const;

  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::multimap<std::string, std::string> values_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

}  // namespace installer::tools
