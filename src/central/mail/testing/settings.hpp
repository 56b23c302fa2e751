// The mail settings tests hand to what queues and renders mails: a link base and contact that no
// built-in value shares, so a mail that shows them shows that the settings given reached it.
#pragma once

#include "src/central/mail/template.hpp"

namespace brimoth::mail::testing {

inline Settings TestSettings() { return {"https://mail.example.test", "help@example.test"}; }

}  // namespace brimoth::mail::testing
