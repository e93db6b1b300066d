/*
 * Forwards the window's key operations to `key_field_`, which starts null and is not checked here,
 * so the form must be built first.
 */
#include "app/app.h"

#include "app/key_field.h"

namespace vellumia {

void App::_set_key_placeholder() { key_field_->set_placeholder(); }

void App::_on_key_entry_focus_in() { key_field_->on_entry_focus_in(); }

void App::_save_key() { key_field_->save(); }

void App::_load_stored_key()
{
    // Set before the call, so the read already counts as started while `load_stored()` runs.
    _key_read_started = true;
    key_field_->load_stored();
}

void App::_on_stored_key_read(std::optional<QString> secret) { key_field_->on_stored_read(std::move(secret)); }

QString App::_get_effective_key() const { return key_field_->effective_key(); }

}  // namespace vellumia
