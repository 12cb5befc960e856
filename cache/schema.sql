-- The cache index of veskproxy, delivered as the empty database veskProxyS.mdb (an SQLite
-- file despite its name). The program never creates this file or the table.
--
-- Dates are ISO-8601 UTC texts ("2006-03-05T14:07:09Z"), yes/no columns hold 0 or 1.
-- A row is servable only once Complete is 1: its body file was written whole and flushed.
-- Response_Header is the origin's response header as it was relayed to the first client
-- (updated from the 304 answers that validated it). Date_Stored is when the response (or the
-- latest 304) arrived, Request_Time when its request was sent: the age of a copy counts
-- from them.
-- Last_Used is when the copy was last stored or answered from the cache; Use_Order grows with
-- every store and use, so the lowest is the least recently used copy, the first to go when the
-- bodies would pass CacheSizeMiB. Body_Serial is new whenever the copy is stored anew (a 304's
-- renewal keeps it): the body of that very copy is what the proxy may hold of it in memory.
-- Files of earlier versions get the columns added at open.

CREATE TABLE Cache (
    Resource              TEXT    NOT NULL,
    RW_Path               TEXT    NOT NULL,
    RO_Name               TEXT    NOT NULL,
    RW_Name               TEXT    NOT NULL,
    Dir_Level             INTEGER NOT NULL,
    Date_Stored           TEXT    NOT NULL,
    HTTP_Header           TEXT,
    Expires               TEXT,
    Expires_Exist         INTEGER NOT NULL DEFAULT 0 CHECK (Expires_Exist IN (0, 1)),
    Last_Modifided        TEXT,
    Last_Modifided_Exist  INTEGER NOT NULL DEFAULT 0 CHECK (Last_Modifided_Exist IN (0, 1)),
    ETag                  TEXT,
    Pragma                TEXT,
    Content_Type          TEXT,
    Content_Length        INTEGER,
    Date_Created          TEXT,
    Date_Exist            INTEGER NOT NULL DEFAULT 0 CHECK (Date_Exist IN (0, 1)),
    Server                TEXT,
    SC_Cookies_No         INTEGER,
    Set_Cookie1           TEXT,
    Set_Cookie2           TEXT,
    Set_Cookie3           TEXT,
    Set_Cookie4           TEXT,
    Set_Cookie5           TEXT,
    Set_Cookie6           TEXT,
    Set_Cookie7           TEXT,
    Set_Cookie8           TEXT,
    Set_Cookie9           TEXT,
    Set_Cookie10          TEXT,
    CC_No_Cache           INTEGER NOT NULL DEFAULT 0 CHECK (CC_No_Cache IN (0, 1)),
    CC_No_Store           INTEGER NOT NULL DEFAULT 0 CHECK (CC_No_Store IN (0, 1)),
    CC_Max_Age            INTEGER,
    CC_Min_Fresh          INTEGER,
    CC_Max_Stale          INTEGER,
    CC_No_Transform       INTEGER NOT NULL DEFAULT 0 CHECK (CC_No_Transform IN (0, 1)),
    CC_Only_if_Cached     INTEGER NOT NULL DEFAULT 0 CHECK (CC_Only_if_Cached IN (0, 1)),
    Allow                 TEXT,
    Proxy_Connection      TEXT,
    Complete              INTEGER NOT NULL DEFAULT 0 CHECK (Complete IN (0, 1)),
    Response_Header       TEXT,
    Last_Used             TEXT,
    Use_Order             INTEGER,
    Request_Time          TEXT,
    Vary_Values           TEXT    NOT NULL DEFAULT '',
    Body_Serial           INTEGER NOT NULL DEFAULT 0
);

-- Which row names a body file: a name taken by one resource is never given to another.
CREATE INDEX Cache_Body_File ON Cache (RW_Path, RW_Name);

-- One row per variant of a resource: a response with Vary is kept with the request's values of
-- the fields it names (Vary_Values: one "name: value" line per field, "" without Vary).
CREATE UNIQUE INDEX Cache_Variant ON Cache (Resource, Vary_Values);

-- The least recently used copies, first to go when the cache is full.
CREATE INDEX Cache_Use_Order ON Cache (Use_Order);
