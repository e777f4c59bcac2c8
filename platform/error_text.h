// Windows error numbers as the layer reports them, their English texts, the errno mapping, and
// the debugger output.
#pragma once

#include <cstdint>

inline constexpr uint32_t PLAT_ERR_SUCCESS = 0;
inline constexpr uint32_t PLAT_ERR_INVALID_FUNCTION = 1;
inline constexpr uint32_t PLAT_ERR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t PLAT_ERR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t PLAT_ERR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t PLAT_ERR_ACCESS_DENIED = 5;
inline constexpr uint32_t PLAT_ERR_INVALID_HANDLE = 6;
inline constexpr uint32_t PLAT_ERR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t PLAT_ERR_INVALID_DATA = 13;
inline constexpr uint32_t PLAT_ERR_OUTOFMEMORY = 14;
inline constexpr uint32_t PLAT_ERR_WRITE_PROTECT = 19;
inline constexpr uint32_t PLAT_ERR_NOT_READY = 21;
inline constexpr uint32_t PLAT_ERR_SEEK = 25;
inline constexpr uint32_t PLAT_ERR_WRITE_FAULT = 29;
inline constexpr uint32_t PLAT_ERR_READ_FAULT = 30;
inline constexpr uint32_t PLAT_ERR_GEN_FAILURE = 31;
inline constexpr uint32_t PLAT_ERR_SHARING_VIOLATION = 32;
inline constexpr uint32_t PLAT_ERR_LOCK_VIOLATION = 33;
inline constexpr uint32_t PLAT_ERR_HANDLE_EOF = 38;
inline constexpr uint32_t PLAT_ERR_NOT_SUPPORTED = 50;
inline constexpr uint32_t PLAT_ERR_NETNAME_DELETED = 64;
inline constexpr uint32_t PLAT_ERR_FILE_EXISTS = 80;
inline constexpr uint32_t PLAT_ERR_INVALID_PARAMETER = 87;
inline constexpr uint32_t PLAT_ERR_BROKEN_PIPE = 109;
inline constexpr uint32_t PLAT_ERR_DISK_FULL = 112;
inline constexpr uint32_t PLAT_ERR_SEM_TIMEOUT = 121;
inline constexpr uint32_t PLAT_ERR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t PLAT_ERR_INVALID_NAME = 123;
inline constexpr uint32_t PLAT_ERR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t PLAT_ERR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t PLAT_ERR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t PLAT_ERR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t PLAT_ERR_BAD_PATHNAME = 161;
inline constexpr uint32_t PLAT_ERR_BUSY = 170;
inline constexpr uint32_t PLAT_ERR_ALREADY_EXISTS = 183;
inline constexpr uint32_t PLAT_ERR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t PLAT_ERR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t PLAT_ERR_MORE_DATA = 234;
inline constexpr uint32_t PLAT_ERR_WAIT_TIMEOUT = 258;
inline constexpr uint32_t PLAT_ERR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t PLAT_ERR_DIRECTORY = 267;
inline constexpr uint32_t PLAT_ERR_NOT_OWNER = 288;
inline constexpr uint32_t PLAT_ERR_NOT_LOCKED = 158;
inline constexpr uint32_t PLAT_ERR_OPERATION_ABORTED = 995;
inline constexpr uint32_t PLAT_ERR_IO_PENDING = 997;
inline constexpr uint32_t PLAT_ERR_NOACCESS = 998;
inline constexpr uint32_t PLAT_ERR_DLL_INIT_FAILED = 1114;
inline constexpr uint32_t PLAT_ERR_NOT_FOUND = 1168;
inline constexpr uint32_t PLAT_ERR_CANCELLED = 1223;
inline constexpr uint32_t PLAT_ERR_CONNECTION_REFUSED = 1225;
inline constexpr uint32_t PLAT_ERR_CONNECTION_INVALID = 1229;
inline constexpr uint32_t PLAT_ERR_CONNECTION_ABORTED = 1236;
inline constexpr uint32_t PLAT_ERR_INTERNAL_ERROR = 1359;
inline constexpr uint32_t PLAT_ERR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t PLAT_ERR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t PLAT_ERR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr uint32_t PLAT_ERR_INVALID_THREAD_ID = 1444;
inline constexpr uint32_t PLAT_ERR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t PLAT_ERR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t PLAT_ERR_TIMEOUT = 1460;
inline constexpr uint32_t PLAT_ERR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr uint32_t PLAT_ERR_INTERNET_INVALID_URL = 12005;
inline constexpr uint32_t PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME = 12006;

// Results of the component-object calls (the file dialogs): negative for failures. A Windows
// error number e maps to 0x80070000 | e.
using plat_hresult = int32_t;
inline constexpr plat_hresult PLAT_S_OK = 0;
inline constexpr plat_hresult PLAT_S_FALSE = 1;
inline constexpr plat_hresult PLAT_E_NOINTERFACE = static_cast<plat_hresult>(0x80004002u);
inline constexpr plat_hresult PLAT_E_POINTER = static_cast<plat_hresult>(0x80004003u);
inline constexpr plat_hresult PLAT_E_FAIL = static_cast<plat_hresult>(0x80004005u);
inline constexpr plat_hresult PLAT_E_UNEXPECTED = static_cast<plat_hresult>(0x8000FFFFu);
inline constexpr plat_hresult PLAT_CO_E_NOTINITIALIZED = static_cast<plat_hresult>(0x800401F0u);
inline constexpr plat_hresult PLAT_E_OUTOFMEMORY = static_cast<plat_hresult>(0x8007000Eu);
inline constexpr plat_hresult PLAT_E_INVALIDARG = static_cast<plat_hresult>(0x80070057u);
constexpr plat_hresult plat_hresult_from_error(uint32_t error) {
  return error == 0 ? 0 : static_cast<plat_hresult>((error & 0xFFFFu) | 0x80070000u);
}
inline constexpr plat_hresult PLAT_HRESULT_CANCELLED = plat_hresult_from_error(PLAT_ERR_CANCELLED);

// A short English text for a Windows error number or a component-object result (passed as its
// 32 bits); never NULL. Numbers the layer does not know
// read "Unknown error".
const char* system_error_text(uint32_t error);

// The Windows error number that stands for an errno value; PLAT_ERR_GEN_FAILURE for the rest.
// EEXIST maps to PLAT_ERR_ALREADY_EXISTS; a file create that must report PLAT_ERR_FILE_EXISTS
// says so itself.
uint32_t plat_error_from_errno(int errnum);

// Sets the calling thread's last error from errno and returns the number it set.
uint32_t plat_set_last_error_from_errno(int errnum);

// The debugger output: there is no debugger to talk to, so it goes to standard error.
void plat_debug_output(const char* text);
