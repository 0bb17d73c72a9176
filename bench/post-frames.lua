-- wrk script: posts one pre-signed frame to POST /velk on every request, as a peer would.
-- Environment: VELK_TOKEN_FILE (the compact JWS), VELK_FROM (the sender's advertised address).
local f = assert(io.open(os.getenv("VELK_TOKEN_FILE"), "r"))
local token = f:read("*a")
f:close()
wrk.method = "POST"
wrk.body = token
wrk.headers["Content-Type"] = "application/jwt"
wrk.headers["X-VELK-From"] = os.getenv("VELK_FROM")
wrk.headers["X-VELK-Node"] = "LDU / P:BENCH"
