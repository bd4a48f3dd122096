w = split_url_events(query_bucket("ov-watcher-web-firefox")); w = filter_keyvals_regex(w, "$domain", "example")
return [limit_events(sort_by_timestamp(w), 1), simplify_string(query_bucket("ov-watcher-window_host"), "title"), period_union(w, w), union_no_overlap(w, w), concat(w, w), union(w, w), 1.5e3, null, 'x\u00e9', heartbeat_reduce(w, 1.0), find_bucket_by_type("afkstatus")]
