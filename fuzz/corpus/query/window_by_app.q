events = query_bucket(find_bucket("ov-watcher-window_"))
afk = query_bucket(find_bucket("ov-watcher-afk_"))
not_afk = filter_keyvals(afk, "status", ["not-afk"])
events = filter_period_intersect(events, not_afk)
by_app = merge_events_by_keys(events, ["app"])
return {"apps": sort_by_duration(by_app), "total": sum_durations(events)}
