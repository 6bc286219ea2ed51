#include "identity/id_line.h"

#include <algorithm>

#include "actuation/models.h"
#include "common/shared_state.h"
#include "identity/id_backup.h"

DeviceIdLine parse_id_line(std::string_view line)
{
    // "AB010112345678\n" loses its line feed, while a shorter line such as "AB0101\n" keeps it in
    // line and id.
    if (line.size() > kDeviceIdMax && line[kDeviceIdMax] == '\n')
        line = line.substr(0, kDeviceIdMax);
    DeviceIdLine d;
    d.line = std::string(line);
    d.id = std::string(line.substr(0, kDeviceIdMax));
    // Characters 3 to 6 name the model.
    d.key = std::string(line.substr(std::min<std::size_t>(line.size(), 2), 4));
    d.topic_safe = device_id_topic_safe(d.id);
    // An unsafe ID never gets a model, so topic_id becomes the fallback even if its key is known.
    if (d.topic_safe)
        d.model = model_by_key(d.key.c_str());
    d.topic_id = d.model ? d.id : kFallbackDeviceId;
    return d;
}

IdText read_id_file_else_backup(char* buf, std::size_t size, char* backup)
{
    IdText t;
    t.file = read_id_file(id_file_path(), buf, size);
    if (t.file.state == IdFileState::Read) {
        t.from = IdSource::File;
        t.text = buf;
        t.length = t.file.length;
        return t;
    }
    if (!backup)
        return t;
    if (t.file.state == IdFileState::Empty) {
        if (char* again = read_device_back_fail())
            backup = again;
    }
    t.from = IdSource::Backup;
    t.text = backup;
    t.length = buffer_device_change_fail_length;
    return t;
}

bool read_device_id_once(DeviceIdLine& out, std::string& why)
{
    char line[30];  // as buffer_device
    const IdText t = read_id_file_else_backup(line, sizeof line, read_device_back_fail());
    if (t.from != IdSource::None) {
        out = parse_id_line(std::string_view(t.text, t.length));
        return true;
    }
    why = id_file_path() +
          (t.file.state == IdFileState::NotRegular ? std::string(" is ") + t.file.what
                                                   : std::string(" is missing or empty")) +
          " and there is no backup in " + backup_dir_path();
    return false;
}
