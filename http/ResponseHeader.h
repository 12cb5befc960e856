// The response header record of a slot: the latest response header parsed on it.
#pragma once

#include "http/HeaderFields.h"
#include "http/HttpDate.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

class DiagnosticFile;

struct SetCookieInfo {
    std::string Lang;
    bool Expires_Exist = false;
    DateTime Expires = UnsetDate;
};

struct ResponseHeaderRecord {
    std::string Version;
    std::string Status_Code;
    std::string Reason;
    bool Date_Exist = false;
    DateTime Date = UnsetDate;
    std::int32_t Content_Length = 0; // 0 also when absent
    std::string Content_Type;
    std::string Proxy_Connection;
    std::string ETag;
    bool Last_Modified_Exist = false;
    DateTime Last_Modified = UnsetDate;
    std::string Server;
    std::int16_t Set_Cookie_Count = 0;
    std::array<SetCookieInfo, 11> Set_Cookies{}; // entries 1 to 10 are used
    bool Expires_Exist = false;
    DateTime Expires = UnsetDate;
    bool CC_No_Cache = false;
    bool CC_No_Store = false;
    std::int32_t CC_Max_Age = -1;
    std::int32_t CC_Min_Fresh = -1;
    std::int32_t CC_Max_Stale = -1;
    bool CC_No_Transform = false;
    bool CC_Only_if_Cached = false;
    std::string Allow;
    std::string Pragma;
    // Beyond the cache's vocabulary, read by the cache's storing and freshness rules.
    bool CC_Private = false;
    bool CC_Public = false;
    bool CC_Must_Revalidate = false;
    bool CC_Proxy_Revalidate = false;
    std::int32_t CC_S_Maxage = -1;    // -1 when absent
    bool Cache_Control_Exist = false; // a Cache-Control line was present
    std::int32_t Age = -1;            // the Age field, -1 when absent or not a number
    std::string Vary;                 // all Vary values joined with ", "
    std::string Content_Encoding;     // trimmed value; several lines joined with ", "
};

void Response_Header_Clear(ResponseHeaderRecord& record);

// Parses a piece of response text. See the header of ResponseHeader.cpp for the three outcomes.
bool Response_Header_Parse(ResponseHeaderRecord& record, std::string_view text, bool& IsHeader,
                           std::int32_t& HeaderLength, DiagnosticFile* unknown);
// The same from the fields of a header already read, without the length: its status line must
// begin with "HTTP/" and end in CR LF.
bool Response_Header_Parse(ResponseHeaderRecord& record, const HeaderFields& fields, bool& IsHeader,
                           DiagnosticFile* unknown);

} // namespace vp
