/*
 * Holds unfinished texts in two places: texts_, one draft per owner, and kept_, texts set aside
 * under ids of their own. keep moves an owner's draft from the first to the second, where append,
 * putAway and dropEmpty work on it.
 */
#include "Orvane/inbox/drafts.h"

#include <algorithm>

namespace orvane::inbox {

namespace {
// The accessors return references, so a missing draft needs a string that outlives the call.
const std::string kNone;
}

const std::string& Drafts::text(const std::string& owner) const {
  auto found = texts_.find(owner);
  return found == texts_.end() ? kNone : found->second.text;
}

const std::string& Drafts::who(const std::string& owner) const {
  auto found = texts_.find(owner);
  return found == texts_.end() ? kNone : found->second.who;
}

// Empty text removes the draft instead of storing it, so owners does not list someone whose text
// was cleared.
void Drafts::write(const std::string& owner, std::string who, std::string text) {
  if (text.empty())
    texts_.erase(owner);
  else
    texts_.insert_or_assign(owner, Draft{std::move(who), std::move(text)});
}

void Drafts::forget(const std::string& owner) { texts_.erase(owner); }

std::vector<std::string> Drafts::owners() const {
  std::vector<std::string> out;
  for (const auto& [owner, text] : texts_) out.push_back(owner);
  return out;
}

// The draft leaves texts_ even when nothing is kept: empty text without evenEmpty returns nullopt
// and uses up no id. The who stored is the argument, not the draft's own.
std::optional<uint64_t> Drafts::keep(const std::string& owner, std::string who, std::string note, bool evenEmpty) {
  auto found = texts_.find(owner);
  std::string text = found == texts_.end() ? std::string() : std::move(found->second.text);
  if (found != texts_.end()) texts_.erase(found);
  if (text.empty() && !evenEmpty) return std::nullopt;
  const uint64_t id = nextID_++;
  kept_.insert(kept_.begin(), KeptText{id, std::move(text), std::move(note), std::move(who)});
  return id;
}

const KeptText* Drafts::keptWith(uint64_t id) const {
  auto found = std::find_if(kept_.begin(), kept_.end(), [id](const KeptText& k) { return k.id == id; });
  return found == kept_.end() ? nullptr : &*found;
}

bool Drafts::append(uint64_t id, const std::string& text) {
  auto found = std::find_if(kept_.begin(), kept_.end(), [id](const KeptText& k) { return k.id == id; });
  if (found == kept_.end()) return false;
  found->text += text;
  return true;
}

bool Drafts::putAway(uint64_t id) {
  return std::erase_if(kept_, [id](const KeptText& k) { return k.id == id; }) > 0;
}

// Clears entries that keep took with evenEmpty and that still have no text.
bool Drafts::dropEmpty() {
  return std::erase_if(kept_, [](const KeptText& k) { return k.text.empty(); }) > 0;
}

}  // namespace orvane::inbox
