// One row of the cache index table `Cache`, with the values a row is written with.
#pragma once

#include "cache/CachePaths.h"
#include "http/HttpDate.h"
#include "http/ResponseHeader.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

struct CacheRow {
    std::string Resource; // the key: the request's URL as sent, without its scheme
    std::string RW_Path;
    std::string RO_Name;
    std::string RW_Name;
    std::int16_t Dir_Level = 1;
    DateTime Date_Stored = UnsetDate;  // when the response arrived (RFC 9111 response_time)
    DateTime Request_Time = UnsetDate; // when its request was sent; UnsetDate: not known
    std::string HTTP_Header;           // "200 OK HTTP/1.1"
    DateTime Expires = UnsetDate;
    bool Expires_Exist = false;
    DateTime Last_Modifided = UnsetDate; // the column names are spelled so
    bool Last_Modifided_Exist = false;
    std::string ETag;
    std::string Pragma;
    std::string Content_Type;
    std::int32_t Content_Length = 0;
    DateTime Date_Created = UnsetDate;
    bool Date_Exist = false;
    std::string Server;
    std::int16_t SC_Cookies_No = 0;
    std::array<std::string, 11> Set_Cookie{}; // Set_Cookie1 ... Set_Cookie10; entry 0 unused
    bool CC_No_Cache = false;
    bool CC_No_Store = false;
    std::int32_t CC_Max_Age = -1;
    std::int32_t CC_Min_Fresh = -1;
    std::int32_t CC_Max_Stale = -1;
    bool CC_No_Transform = false;
    bool CC_Only_if_Cached = false;
    std::string Allow;
    std::string Proxy_Connection;
    bool Complete = false;          // the body file was written whole and flushed
    std::string Response_Header;    // the response header as relayed to the first client
    DateTime Last_Used = UnsetDate; // when the copy was last stored or answered from the cache
    std::int64_t Use_Order = 0;     // grows with every store and use: the lowest is the least recently used
    std::string Vary_Values;        // the request's values of the fields its Vary names ("" without Vary)
    std::int64_t Body_Serial = 0;   // new whenever the copy is stored anew: names its body in memory (HotBodies)

    std::string FullPath() const { return RW_Path + RW_Name; }
};

// A new row before the response's values are taken: the key, its names, the time of
// storing and the fixed placeholder values of the cache index.
CacheRow Cache_Row_Insertion(std::string_view Resource, const CacheNames& names, DateTime now);

// Takes the values of a response header record into the row. Set_CookieN above the
// recorded count keep what they held.
void Cache_Row_Update(CacheRow& row, const ResponseHeaderRecord& response);

} // namespace vp
