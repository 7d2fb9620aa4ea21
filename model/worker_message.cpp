/*
 * Maps each message kind to a fixed name; the views point at string literals, so they stay valid
 * for the whole run.
 */
#include "model/worker_message.h"

namespace pelorn {

std::string_view message_kind_name(MessageKind kind) {
    switch (kind) {
        case MessageKind::status: return "status";
        case MessageKind::row: return "row";
        case MessageKind::limit_reached: return "limit_reached";
        case MessageKind::done: return "done";
        case MessageKind::error: return "error";
        case MessageKind::transfer_status: return "transfer_status";
        case MessageKind::transfer_error: return "transfer_error";
        case MessageKind::transfer_load_folder: return "transfer_load_folder";
        case MessageKind::transfer_finished: return "transfer_finished";
    }
    // Reached only by a value that is none of the listed kinds.
    return "";
}

}  // namespace pelorn
