/*
 * Parses a command line in one left-to-right pass into valued options (a multimap), flags (a set)
 * and plain words (a vector), then answers lookups; the multimap keeps repeated values of a name
 * in the order given, which All returns.
 */
#include "common/option_reader.h"

#include <algorithm>

namespace installer::tools {
namespace {

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Options::Options(int argc, char** argv, int first, const OptionRules& rules) {
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    // A lone "-" counts as a plain word.
    const bool option = word.size() > 1 && word.front() == '-';
    if (!option && rules.positional) {
      positional_.push_back(word);
      continue;
    }
    if (!option || (!rules.known.empty() && !Contains(rules.known, word))) {
      throw UsageError("unknown option " + word);
    }
    if (Contains(rules.flags, word)) {
      flags_.insert(word);
      continue;
    }
    // The next word is taken as the value unchecked: "--out --x" gives --out the value "--x".
    if (i + 1 >= argc) throw UsageError(word + " needs a value");
    if (!rules.repeatable && values_.count(word) != 0) throw UsageError(word + " given twice");
    values_.emplace(word, argv[++i]);
  }
}

bool Options::Has(const std::string& name) const {
  return values_.count(name) != 0 || flags_.count(name) != 0;
}

std::string Options::One(const std::string& name) const {
  // Both absence and repetition throw.
  if (values_.count(name) != 1) throw UsageError("needs exactly one " + name);
  return values_.find(name)->second;
}

std::string Options::Optional(const std::string& name, const std::string& fallback) const {
  // A repeated option still throws here, through One.
  return values_.count(name) == 0 ? fallback : One(name);
}

std::vector<std::string> Options::All(const std::string& name) const {
  std::vector<std::string> all;
  const auto [begin, end] = values_.equal_range(name);
  for (auto it = begin; it != end; ++it) all.push_back(it->second);
  return all;
}

void Options::Require(std::initializer_list<const char*> names) const {
  for (const char* name : names) {
    if (values_.count(name) == 0) throw UsageError(std::string("needs ") + name);
  }
}

}  // namespace installer::tools
