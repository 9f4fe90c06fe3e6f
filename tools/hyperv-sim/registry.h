// The registry query of the driver's runtime files: the one command text with variables, script
// blocks and statements that the tool sends. The simulator does not interpret PowerShell beyond
// its pipelines; it serves this text alone, byte for byte, against the host's `registry`, and
// answers what Windows PowerShell 5.1's registry provider would.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "objects.h"
#include "parser.h"

namespace hvsim {

// For the texts the simulator serves whole: `tail` at `pos` of `text` character for character,
// then nothing or " | Out-String -Width N" (N at least 2), whose N goes to `width`. Else a
// HyperVSimUnsupportedSyntax error with `message` at the first character that differs.
std::optional<ParseError> MatchFixedTail(std::u16string_view text, std::size_t pos,
                                         std::u16string_view tail, const char* message,
                                         std::optional<int>* width);

// True when the text starts like the registry query; it is then either served or rejected.
bool IsRegistryQuery(std::u16string_view text);

struct RegistryQuery {
  Literal device_key;        // the literal of the device key path
  std::optional<int> width;  // a final "| Out-String -Width N"
};

struct RegistryMatch {
  RegistryQuery query;
  std::optional<ParseError> error;
};

// The query's parts, or the rejection of a text that differs from the tool's anywhere but in the
// device key literal.
RegistryMatch MatchRegistryQuery(std::u16string_view text);

struct RegistryRun {
  std::string output;               // what standard output shows
  std::vector<ErrorRecord> errors;  // one per cmdlet that found no key
  std::string setup_error;          // a host file whose registry is misshapen
};

RegistryRun RunRegistryQuery(const RegistryQuery& query, Host& host, std::u16string_view text);

// The log's "parsed" and "commands" for the query: Get-ItemProperty with its LiteralPath.
Json DescribeRegistryQuery(const RegistryQuery& query, std::u16string_view text);

}  // namespace hvsim
