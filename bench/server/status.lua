-- The program's status call: a POST with the device header and no body.
wrk.method = "POST"
wrk.headers["X-Talvona-Device"] = "0123456789abcdef0123456789abcdef"
