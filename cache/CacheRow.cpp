/*
 * Builds index rows in memory, without touching the database or the disk. A new copy takes both
 * steps: insertion fills the response columns with placeholders, then the update overwrites them
 * from the parsed header before CacheStore writes the row. A 304 refresh runs only the update, on
 * a copy of the stored row, so the key, file names and Complete survive it.
 */
#include "cache/CacheRow.h"

#include <algorithm>

namespace vp {

CacheRow Cache_Row_Insertion(std::string_view Resource, const CacheNames& names, DateTime now)
{
    // Request_Time, Response_Header, Last_Used, Use_Order and Vary_Values keep their defaults
    // here; Cache_Resource_Append sets them before writing the row.
    CacheRow row;
    row.Resource = std::string(Resource);
    row.RW_Path = names.RW_Path;
    row.RO_Name = names.RO_Name;
    row.RW_Name = names.RW_Name;
    row.Dir_Level = names.Dir_Level;
    row.Date_Stored = now;
    row.HTTP_Header = "HTTP_Header";
    row.Expires = MakeDateTime(2004, 2, 3);
    row.Expires_Exist = false;
    row.Last_Modifided = MakeDateTime(2004, 4, 5);
    row.Last_Modifided_Exist = false;
    row.ETag = "ETag";
    row.Pragma = "Pragma";
    row.Content_Type = "Content_Type";
    row.Content_Length = -1;
    row.Date_Created = MakeDateTime(2003, 6, 7);
    row.Date_Exist = false;
    row.Server = "Server";
    row.SC_Cookies_No = -1;
    for (std::size_t n = 1; n <= 10; ++n)
        row.Set_Cookie[n] = "Set_Cookie" + std::to_string(n);
    row.CC_No_Cache = false;
    row.CC_No_Store = false;
    row.CC_Max_Age = -1;
    row.CC_Min_Fresh = -1;
    row.CC_Max_Stale = -1;
    row.CC_No_Transform = false;
    row.CC_Only_if_Cached = false;
    row.Allow = "Allow";
    row.Proxy_Connection = "Proxy_Connection";
    // Lookups skip the row until Cache_Body_Finish marks it complete; the next Open deletes rows
    // still incomplete.
    row.Complete = false;
    return row;
}

void Cache_Row_Update(CacheRow& row, const ResponseHeaderRecord& response)
{
    row.HTTP_Header = response.Status_Code + " " + response.Reason + " " + response.Version;
    row.Expires = response.Expires;
    row.Expires_Exist = response.Expires_Exist;
    row.Last_Modifided = response.Last_Modified;
    row.Last_Modifided_Exist = response.Last_Modified_Exist;
    row.ETag = response.ETag;
    row.Pragma = response.Pragma;
    row.Content_Type = response.Content_Type;
    row.Content_Length = response.Content_Length;
    row.Date_Created = response.Date;
    row.Date_Exist = response.Date_Exist;
    row.Server = response.Server;
    // Keeps the index within entries 1 to 10: a count of 12 becomes 10, a negative one 0, which
    // skips the loop.
    const int count = std::clamp<int>(response.Set_Cookie_Count, 0, 10);
    row.SC_Cookies_No = static_cast<std::int16_t>(count);
    for (int n = 1; n <= count; ++n) {
        const SetCookieInfo& cookie = response.Set_Cookies[static_cast<std::size_t>(n)];
        // Each part brings its own leading comma, so Lang "en" alone gives ", Lang=en"; a cookie
        // with neither part overwrites the entry with an empty string.
        std::string text;
        if (!cookie.Lang.empty())
            text += ", Lang=" + cookie.Lang;
        if (cookie.Expires_Exist)
            text += ", Expires=" + Gmt_Date_Format(cookie.Expires);
        row.Set_Cookie[static_cast<std::size_t>(n)] = text;
    }
    row.CC_No_Cache = response.CC_No_Cache;
    row.CC_No_Store = response.CC_No_Store;
    row.CC_Max_Age = response.CC_Max_Age;
    row.CC_Min_Fresh = response.CC_Min_Fresh;
    row.CC_Max_Stale = response.CC_Max_Stale;
    row.CC_No_Transform = response.CC_No_Transform;
    row.CC_Only_if_Cached = response.CC_Only_if_Cached;
    row.Allow = response.Allow;
    row.Proxy_Connection = response.Proxy_Connection;
}

} // namespace vp
