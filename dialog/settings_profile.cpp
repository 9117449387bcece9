/*
 * Queues each distinct note once; the set outlives TakeNotes, so later repeats stay silent.
 */
#include "dialog/settings_profile.h"

#include <utility>

void SettingsProfile::Note(const std::string& text) const {
  if (noted.insert(text).second) notes.push_back(text);
}

std::vector<std::string> SettingsProfile::TakeNotes() { return std::exchange(notes, {}); }
