#pragma once

#include "serverkit/base_response/ret_code.h"

// The program's own return codes. Their numbers overlap the shared library's
// (10001 and 10003 mean different things there); both tables are in use.
namespace marrow::model::base {

using serverkit::base_response::RetCode;

inline constexpr RetCode UnknownError{10000, "Unknown error"};
inline constexpr RetCode BindDataFailed{10001, "Bind data failed"};
inline constexpr RetCode ParseMarkdownFailed{10002, "Parse markdown failed"};
inline constexpr RetCode SaveFileFailed{10003, "Save file failed"};
inline constexpr RetCode DirTooDeep{10004, "Directory too deep, can't be created"};
inline constexpr RetCode ChangeFileOrderFailed{10005, "Change file order failed"};
inline constexpr RetCode ReadOnlyInstance{10006, "Read-only instance"};
// A save of a document that changed since the version its writer started from.
inline constexpr RetCode VersionConflict{10007, "Version conflict"};
inline constexpr RetCode WrongAccountOrPasswd{30005, "Wrong account or passwd"};
inline constexpr RetCode InvalidPhone{30006, "Invalid phone number format"};
inline constexpr RetCode GetPhoneCaptchaFailed{30007, "Get phone captcha failed"};
inline constexpr RetCode WrongCaptcha{30008, "Wrong captcha"};

}  // namespace marrow::model::base
