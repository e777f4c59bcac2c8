// Windows error numbers for the library's texts, from the errno of a failed POSIX call.
#pragma once

int pdf_windows_error(int errno_value);
