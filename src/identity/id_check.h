// Checking an ID change before anything is touched: the new ID, its date, its model key
// and whether this run has changed its ID already.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

// The model key of the ID this run started with (characters 3 to 6), set by the start-up.
extern std::string gStartModelKey;
// Set once an ID change has put the new ID in place: the run ends with the reboot.
extern std::atomic<bool> gDeviceIdChanged;

// The model key this run stands for: the set-up model's, else gStartModelKey (a machine
// without a model: an unknown key, or an ID unfit for the topics).
std::string running_model_key();

// True, with the error naming what is refused, when the change may not go ahead: a second
// change in one run; an ID unfit for the topics; a date other than YYYYMMDDhhmm naming a
// real minute (the rollback lookup finds a backup only by its date); a model key other
// than the running one (the wiring does not change with a name: a new model is a local
// edit of the ID file).
bool device_change_refused(std::string_view date, std::string_view id);
