/*
 * Checks the reply text and the period of an OofSettings value, each on its own.
 */
#include "quillpost_contracts/support/scheduling.hpp"

#include "text_rules_internal.hpp"

namespace quillpost_contracts::support {

bool oof_reply_text_is_acceptable(const OofSettings& settings) {
  if (settings.text.size() > kOofMaxTextBytes) return false;
  if (settings.text.find('\0') != std::string::npos) return false;
  // A disabled setting may keep a blank text.
  if (settings.enabled && text_rules::is_blank(settings.text)) return false;
  return true;
}

bool oof_period_is_valid(const OofSettings& settings) {
  if (!settings.from.has_value() && !settings.to.has_value()) return true;
  if (!settings.from.has_value() || !settings.to.has_value()) return false;
  // Equal ends are refused, since the start must come strictly first.
  return *settings.from < *settings.to;
}

}  // namespace quillpost_contracts::support
