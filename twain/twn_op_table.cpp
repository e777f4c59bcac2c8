// The operation table: every TWAIN triplet the program names, with the hooks that run after a
// successful call.
#include "twain/twn_layer.h"

namespace {

// Hook of row 8 (MSG_OPENDSM). It reads data as a pointer to the parent window handle, the same
// pointer passed with the triplet, and keeps the handle it points to in the session. Only the
// handle is kept, not the pointer, so the caller's variable may go out of scope once the call
// returns.
void remember_parent(twn_session* session, int, int, void* data) {
  session->parent = *static_cast<plat_hwnd*>(data);
}

// Hook of row 7 (MSG_CLOSEDSM). It clears the kept parent, so a closed manager leaves no stale
// window handle in the session.
void forget_parent(twn_session* session, int, int, void*) { session->parent = nullptr; }

// Shared body of the two enable hooks. data must point to a TW_USERINTERFACE. The whole struct is
// copied into the source entry, so later changes to the caller's struct do not reach the entry.
void remember(twn_session* session, int index, void* data, int32_t ui_only) {
  // An index outside 0 to source_count-1 is ignored. A hook run for an index that names no listed
  // source then cannot write past the list.
  if (index < 0 || index >= session->source_count) return;
  twn_source* source = session->sources[index];
  source->user_interface = *static_cast<TW_USERINTERFACE*>(data);
  source->ui_only = ui_only;
}

// Hook of row 50 (MSG_ENABLEDS). It records the settings of the enable with ui_only 0.
void remember_user_interface(twn_session* session, int index, int, void* data) {
  remember(session, index, data, 0);
}

// Hook of row 51 (MSG_ENABLEDSUIONLY). It makes the same record but sets ui_only to 1. That marks
// the enable as one that asked only for the source's settings dialog, not for an acquisition.
void remember_user_interface_only(twn_session* session, int index, int, void* data) {
  remember(session, index, data, 1);
}

// Hook of row 49 (MSG_DISABLEDS). It does the same index check as remember, then resets the
// source's user-interface record to a value-initialized struct (ShowUI, ModalUI and hParent all
// zero) and clears ui_only. A disabled source therefore keeps nothing from its last enable.
void forget_user_interface(twn_session* session, int index, int, void*) {
  if (index < 0 || index >= session->source_count) return;
  session->sources[index]->user_interface = TW_USERINTERFACE{};
  session->sources[index]->ui_only = 0;
}

}  // namespace

// Each row holds, in order: direction, data group, data argument type, message, lowest and highest
// session state, whether the call changes state, and the hook. The direction uses the header's
// values: 1 to the manager, 2 to a source, 4 from a source. Row numbers are the twn_row values.
// For example, twn_row_cap_set is 18, the DAT_CAPABILITY MSG_SET row, listed for state 4 only.
// DAT_STATUS MSG_GET appears twice: row 9 goes to the manager in states 2 to 7, and row 48 goes to
// a source in states 4 to 7. Rows 77 to 80 are the messages a source sends, such as MSG_XFERREADY,
// listed for states 5 to 7. Row 0 is all zeros with no hook, so index 0 names no triplet.
// Inserting or moving a row shifts every later number, which makes the enum name the wrong triplet
// unless the enum and TWN_OP_ROWS change with it.
const twn_op twn_op_table[TWN_OP_ROWS] = {
    {0, 0, 0, 0, 0, 0, 0, nullptr},
    {1, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, 4, 4, 1, nullptr},                        // 1
    {1, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, 3, 3, 0, nullptr},                     // 2
    {1, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, 3, 3, 0, nullptr},                       // 3
    {1, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, 3, 3, 0, nullptr},                        // 4
    {1, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, 3, 3, 1, nullptr},                         // 5
    {1, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, 3, 3, 0, nullptr},                     // 6
    {1, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, 3, 3, 1, forget_parent},                   // 7
    {1, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 2, 2, 1, remember_parent},                  // 8
    {1, DG_CONTROL, DAT_STATUS, MSG_GET, 2, 7, 0, nullptr},                              // 9
    {2, DG_AUDIO, DAT_AUDIOFILEXFER, MSG_GET, 6, 6, 1, nullptr},                         // 10
    {2, DG_AUDIO, DAT_AUDIOINFO, MSG_GET, 6, 7, 0, nullptr},                             // 11
    {2, DG_AUDIO, DAT_AUDIONATIVEXFER, MSG_GET, 6, 6, 1, nullptr},                       // 12
    {2, DG_CONTROL, DAT_CAPABILITY, MSG_GET, 4, 7, 0, nullptr},                          // 13
    {2, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, 4, 7, 0, nullptr},                   // 14
    {2, DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT, 4, 7, 0, nullptr},                   // 15
    {2, DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, 4, 7, 0, nullptr},                 // 16
    {2, DG_CONTROL, DAT_CAPABILITY, MSG_RESET, 4, 4, 0, nullptr},                        // 17
    {2, DG_CONTROL, DAT_CAPABILITY, MSG_SET, 4, 4, 0, nullptr},                          // 18
    {2, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, 4, 7, 0, nullptr},                        // 19
    {2, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, 4, 4, 0, nullptr},                        // 20
    {2, DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, 4, 7, 0, nullptr},                         // 21
    {2, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, 5, 7, 1, nullptr},                      // 22
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_AUTOMATICCAPTUREDIRECTORY, 4, 4, 0, nullptr},    // 23
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_CHANGEDIRECTORY, 4, 4, 0, nullptr},              // 24
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_COPY, 4, 4, 0, nullptr},                         // 25
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_CREATEDIRECTORY, 4, 4, 0, nullptr},              // 26
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_DELETE, 4, 4, 0, nullptr},                       // 27
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_FORMATMEDIA, 4, 4, 0, nullptr},                  // 28
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_GETCLOSE, 4, 4, 0, nullptr},                     // 29
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_GETFIRSTFILE, 4, 4, 0, nullptr},                 // 30
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_GETINFO, 4, 4, 0, nullptr},                      // 31
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_GETNEXTFILE, 4, 4, 0, nullptr},                  // 32
    {2, DG_CONTROL, DAT_FILESYSTEM, MSG_RENAME, 4, 4, 0, nullptr},                       // 33
    {2, DG_CONTROL, DAT_PASSTHRU, MSG_PASSTHRU, 4, 4, 0, nullptr},                       // 34
    {2, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 6, 7, 1, nullptr},                    // 35
    {2, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, 4, 7, 0, nullptr},                        // 36
    {2, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, 6, 6, 1, nullptr},                      // 37
    {2, DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, 6, 6, 0, nullptr},                 // 38
    {2, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, 4, 7, 0, nullptr},                       // 39
    {2, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, 4, 7, 0, nullptr},                // 40
    {2, DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, 4, 4, 0, nullptr},                     // 41
    {2, DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, 4, 4, 0, nullptr},                       // 42
    {2, DG_CONTROL, DAT_SETUPFILEXFER2, MSG_GET, 4, 7, 0, nullptr},                      // 43
    {2, DG_CONTROL, DAT_SETUPFILEXFER2, MSG_GETDEFAULT, 4, 7, 0, nullptr},               // 44
    {2, DG_CONTROL, DAT_SETUPFILEXFER2, MSG_RESET, 4, 4, 0, nullptr},                    // 45
    {2, DG_CONTROL, DAT_SETUPFILEXFER2, MSG_SET, 4, 4, 0, nullptr},                      // 46
    {2, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, 4, 7, 0, nullptr},                        // 47
    {2, DG_CONTROL, DAT_STATUS, MSG_GET, 4, 7, 0, nullptr},                              // 48
    {2, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, 5, 5, 1, forget_user_interface},   // 49
    {2, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, 4, 4, 1, remember_user_interface},  // 50
    {2, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, 4, 4, 1,
     remember_user_interface_only},                                        // 51
    {2, DG_CONTROL, DAT_XFERGROUP, MSG_GET, 4, 7, 0, nullptr},             // 52
    {2, DG_CONTROL, DAT_XFERGROUP, MSG_SET, 4, 4, 0, nullptr},             // 53
    {2, DG_IMAGE, DAT_CIECOLOR, MSG_GET, 4, 7, 0, nullptr},                // 54
    {2, DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, 6, 7, 0, nullptr},            // 55
    {2, DG_IMAGE, DAT_GRAYRESPONSE, MSG_RESET, 4, 4, 0, nullptr},          // 56
    {2, DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, 4, 4, 0, nullptr},            // 57
    {2, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, 6, 6, 1, nullptr},           // 58
    {2, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 6, 7, 0, nullptr},               // 59
    {2, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, 4, 7, 0, nullptr},             // 60
    {2, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, 4, 7, 0, nullptr},      // 61
    {2, DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, 4, 4, 0, nullptr},           // 62
    {2, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, 4, 4, 0, nullptr},             // 63
    {2, DG_IMAGE, DAT_IMAGEMEMFILEXFER, MSG_GET, 6, 6, 1, nullptr},        // 64
    {2, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, 6, 6, 1, nullptr},            // 65
    {2, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, 6, 6, 1, nullptr},         // 66
    {2, DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_GET, 4, 7, 0, nullptr},         // 67
    {2, DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_GETDEFAULT, 4, 7, 0, nullptr},  // 68
    {2, DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_RESET, 4, 4, 0, nullptr},       // 69
    {2, DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_SET, 4, 4, 0, nullptr},         // 70
    {2, DG_IMAGE, DAT_PALETTE8, MSG_GET, 4, 7, 0, nullptr},                // 71
    {2, DG_IMAGE, DAT_PALETTE8, MSG_GETDEFAULT, 4, 7, 0, nullptr},         // 72
    {2, DG_IMAGE, DAT_PALETTE8, MSG_RESET, 4, 4, 0, nullptr},              // 73
    {2, DG_IMAGE, DAT_PALETTE8, MSG_SET, 4, 4, 0, nullptr},                // 74
    {2, DG_IMAGE, DAT_RGBRESPONSE, MSG_RESET, 4, 4, 0, nullptr},           // 75
    {2, DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, 4, 4, 0, nullptr},             // 76
    {4, DG_CONTROL, DAT_NULL, MSG_CLOSEDSOK, 5, 7, 1, nullptr},            // 77
    {4, DG_CONTROL, DAT_NULL, MSG_CLOSEDSREQ, 5, 7, 1, nullptr},           // 78
    {4, DG_CONTROL, DAT_NULL, MSG_DEVICEEVENT, 5, 7, 0, nullptr},          // 79
    {4, DG_CONTROL, DAT_NULL, MSG_XFERREADY, 5, 7, 1, nullptr},            // 80
};
