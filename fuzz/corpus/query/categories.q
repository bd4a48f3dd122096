e = flood(query_bucket("ov-watcher-window_host"))
e = categorize(e, [[["Work"], {"type": "regex", "regex": r"Code|\.cpp"}], [["Web"], {"type": "regex", "regex": "firefox", "ignore_case": true}]])
e = tag(e, [["t", {"regex": "bash"}]])
return chunk_events_by_key(merge_events_by_keys(e, ["$category"]), "$category")
