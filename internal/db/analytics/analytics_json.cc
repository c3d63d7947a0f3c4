// The JSON forms of the analytics reports: keys in the records' order,
// map-built objects in byte order of their keys, [] for empty lists, null
// for absent averages and for heatmap entries that were not built.
#include <map>

#include "internal/db/analytics_types.h"

namespace tarnwick::db {

namespace {

// Writes only the value, so the caller must have written the key just before. An empty map gives
// {}, and a name that is not in the map is simply absent, not 0.
void WriteCounts(base::JsonWriter& w, const std::map<std::string, int64_t>& counts) {
  w.BeginObject();
  for (const auto& [key, value] : counts) w.KV(key, value);
  w.EndObject();
}

// The key is written in both cases, so a reader can tell an average that could not be formed
// (null) from a real average of 0.
void WriteOptional(base::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

// Opens and closes the array itself, so the callback must write exactly one complete value per
// item and close just what it opened. It has to be called while an object is open, because it
// writes a key first. Items keep the order of the vector; sorting and cutting are done before this
// point.
template <typename T, typename Fn>
void WriteList(base::JsonWriter& w, std::string_view key, const std::vector<T>& items, Fn&& write) {
  w.Key(key).BeginArray();
  for (const T& item : items) write(item);
  w.EndArray();
}

// Buckets are written as they stand in the vector, including those with a count of 0, so the
// builder of the report decides which labels appear.
void WriteBuckets(base::JsonWriter& w, std::string_view key, const std::vector<DistributionBucket>& buckets) {
  WriteList(w, key, buckets, [&](const DistributionBucket& b) {
    w.BeginObject().KV("label", b.label).KV("count", b.count).EndObject();
  });
}

// Serves both the overall categories and those of one agent, which keeps the two shapes equal. The
// percentage is copied from the record and not worked out from the counts here.
void WriteCategoryCounts(base::JsonWriter& w, std::string_view key,
                         const std::vector<ToolCategoryCount>& counts) {
  WriteList(w, key, counts, [&](const ToolCategoryCount& c) {
    w.BeginObject().KV("category", c.category).KV("count", c.count).KV("pct", c.pct).EndObject();
  });
}

// One row type serves two lists: name_key is "agent" in one and "project" in the other, so a row
// starts like {"agent":"claude","session_count":2.
void WriteGroupRows(base::JsonWriter& w, std::string_view key, std::string_view name_key,
                    const std::vector<SignalsGroupRow>& rows) {
  WriteList(w, key, rows, [&](const SignalsGroupRow& r) {
    w.BeginObject().KV(name_key, r.name).KV("session_count", r.session_count);
    // The call chain is broken here because WriteOptional is a free function. Its place between
    // the two chains is what puts the key between session_count and completed_rate.
    WriteOptional(w, "avg_health_score", r.avg_health_score);
    w.KV("completed_rate", r.completed_rate).KV("avg_failure_signals", r.avg_failure_signals).EndObject();
  });
}

}  // namespace

// The first chain ends with the agents object still open, so the loop below can write its members
// straight into it.
void WriteJson(base::JsonWriter& w, const AnalyticsSummary& r) {
  w.BeginObject()
      .KV("total_sessions", r.total_sessions)
      .KV("total_messages", r.total_messages)
      .KV("total_output_tokens", r.total_output_tokens)
      .KV("token_reporting_sessions", r.token_reporting_sessions)
      .KV("active_projects", r.active_projects)
      .KV("active_days", r.active_days)
      .KV("avg_messages", r.avg_messages)
      .KV("median_messages", r.median_messages)
      .KV("p90_messages", r.p90_messages)
      .KV("most_active_project", r.most_active_project)
      .KV("concentration", r.concentration)
      .Key("agents")
      .BeginObject();
  // The agent name itself becomes the key, for example "claude":{"sessions":2,"messages":10}.
  // Being map keys, the names cannot repeat within the object.
  for (const auto& [agent, s] : r.agents) {
    w.Key(agent).BeginObject().KV("sessions", s.sessions).KV("messages", s.messages).EndObject();
  }
  // The first call closes agents, the second the report.
  w.EndObject().EndObject();
}

// The callback breaks its chain at the agents key, because the value of that key comes from a
// helper.
void WriteJson(base::JsonWriter& w, const ProjectsAnalyticsResponse& r) {
  w.BeginObject();
  WriteList(w, "projects", r.projects, [&](const ProjectAnalytics& p) {
    w.BeginObject()
        .KV("name", p.name)
        .KV("sessions", p.sessions)
        .KV("messages", p.messages)
        .KV("first_session", p.first_session)
        .KV("last_session", p.last_session)
        .KV("avg_messages", p.avg_messages)
        .KV("median_messages", p.median_messages)
        .Key("agents");
    // This has to follow the agents key directly. Another key written in between would leave
    // agents without a value.
    WriteCounts(w, p.agents);
    w.KV("daily_trend", p.daily_trend).EndObject();
  });
  w.EndObject();
}

// The cells form a flat list, and each one carries its own day and hour. A reader should place a
// cell by those two fields, as nothing here checks the order or fills gaps.
void WriteJson(base::JsonWriter& w, const HourOfWeekResponse& r) {
  w.BeginObject();
  WriteList(w, "cells", r.cells, [&](const HourOfWeekCell& c) {
    w.BeginObject()
        .KV("day_of_week", c.day_of_week)
        .KV("hour", c.hour)
        .KV("messages", c.messages)
        .KV("sessions", c.sessions)
        .EndObject();
  });
  w.EndObject();
}

// The count and the three distributions are separate fields of the record. They are written
// without a check that the buckets add up to the count.
void WriteJson(base::JsonWriter& w, const SessionShapeResponse& r) {
  w.BeginObject().KV("count", r.count);
  WriteBuckets(w, "length_distribution", r.length_distribution);
  WriteBuckets(w, "duration_distribution", r.duration_distribution);
  WriteBuckets(w, "autonomy_distribution", r.autonomy_distribution);
  w.EndObject();
}

// The granularity stands once at the top and applies to the whole series; the entries carry just
// their date.
void WriteJson(base::JsonWriter& w, const ActivityResponse& r) {
  w.BeginObject().KV("granularity", r.granularity);
  WriteList(w, "series", r.series, [&](const ActivityEntry& e) {
    w.BeginObject()
        .KV("date", e.date)
        .KV("sessions", e.sessions)
        .KV("messages", e.messages)
        .KV("user_messages", e.user_messages)
        .KV("assistant_messages", e.assistant_messages)
        .KV("tool_calls", e.tool_calls)
        .KV("thinking_messages", e.thinking_messages)
        .Key("by_agent");
    // An agent without an entry in the map for this date is left out, so a chart that needs a 0
    // has to add it.
    WriteCounts(w, e.by_agent);
    w.EndObject();
  });
  w.EndObject();
}

// The metric, the levels and entries_from are written whether or not there are entries, so the
// shape of the outer object does not change.
void WriteJson(base::JsonWriter& w, const HeatmapResponse& r) {
  w.BeginObject().KV("metric", r.metric).Key("entries");
  // Two empty cases stay apart: no vector gives null, while a vector without elements gives [].
  // The optional is read only inside this branch.
  if (r.entries) {
    w.BeginArray();
    for (const HeatmapEntry& e : *r.entries) {
      w.BeginObject().KV("date", e.date).KV("value", e.value).KV("level", e.level).EndObject();
    }
    w.EndArray();
  } else {
    // The key is already out at this point, so a value must follow; without the null the next key
    // would come right after it.
    w.Null();
  }
  // The four thresholds are named keys and not an array, so their order in the record does not
  // matter to a reader who looks them up by name.
  w.Key("levels")
      .BeginObject()
      .KV("l1", r.levels.l1)
      .KV("l2", r.levels.l2)
      .KV("l3", r.levels.l3)
      .KV("l4", r.levels.l4)
      .EndObject()
      .KV("entries_from", r.entries_from)
      .EndObject();
}

// Categories appear in two forms: as lists with a percentage for the totals and the agents, and as
// plain name-to-count objects in the trend.
void WriteJson(base::JsonWriter& w, const ToolsAnalyticsResponse& r) {
  w.BeginObject().KV("total_calls", r.total_calls);
  WriteCategoryCounts(w, "by_category", r.by_category);
  WriteList(w, "by_agent", r.by_agent, [&](const ToolAgentBreakdown& a) {
    w.BeginObject().KV("agent", a.agent).KV("total", a.total);
    // Writes into the agent object that is still open; the callback closes it afterwards.
    WriteCategoryCounts(w, "categories", a.categories);
    w.EndObject();
  });
  // For a day with 3 Bash calls and 1 Read call, by_category is {"Bash":3,"Read":1}.
  WriteList(w, "trend", r.trend, [&](const ToolTrendEntry& t) {
    w.BeginObject().KV("date", t.date).Key("by_category");
    WriteCounts(w, t.by_category);
    w.EndObject();
  });
  w.EndObject();
}

// Each skill holds two lists of its own, so WriteList runs inside a WriteList callback. This works
// because the inner call closes its array before it returns.
void WriteJson(base::JsonWriter& w, const SkillsAnalyticsResponse& r) {
  w.BeginObject().KV("total_skill_calls", r.total_skill_calls).KV("distinct_skills", r.distinct_skills);
  WriteList(w, "by_skill", r.by_skill, [&](const SkillUsage& s) {
    w.BeginObject()
        .KV("skill_name", s.skill_name)
        .KV("call_count", s.call_count)
        .KV("session_count", s.session_count);
    // The skill object stays open across both breakdowns, and last_used_at and pct are added after
    // them. Closing it earlier would put those two keys outside the skill.
    WriteList(w, "agent_breakdown", s.agent_breakdown, [&](const SkillAgentBreakdown& a) {
      w.BeginObject().KV("agent", a.agent).KV("count", a.count).EndObject();
    });
    WriteList(w, "project_breakdown", s.project_breakdown, [&](const SkillProjectBreakdown& p) {
      w.BeginObject().KV("project", p.project).KV("count", p.count).EndObject();
    });
    w.KV("last_used_at", s.last_used_at).KV("pct", s.pct).EndObject();
  });
  WriteList(w, "trend", r.trend, [&](const SkillTrendEntry& t) {
    w.BeginObject().KV("date", t.date).Key("by_skill");
    WriteCounts(w, t.by_skill);
    w.EndObject();
  });
  w.EndObject();
}

// Mixes plain fields, maps and averages that may be missing. Each group has its own helper, so the
// order of the statements alone fixes the order of the keys.
void WriteJson(base::JsonWriter& w, const SignalsAnalyticsResponse& r) {
  w.BeginObject()
      .KV("total_sessions", r.total_sessions)
      .KV("scored_sessions", r.scored_sessions)
      .KV("unscored_sessions", r.unscored_sessions)
      .Key("grade_distribution");
  WriteCounts(w, r.grade_distribution);
  WriteOptional(w, "avg_health_score", r.avg_health_score);
  // From here on each key is paired with the WriteCounts call after it. The two lines must move
  // together, or a map ends up under the wrong name.
  w.Key("outcome_distribution");
  WriteCounts(w, r.outcome_distribution);
  w.Key("outcome_rollup");
  WriteCounts(w, r.outcome_rollup);
  w.Key("outcome_confidence_distribution");
  WriteCounts(w, r.outcome_confidence_distribution);
  // The nested records are bound by reference to shorten the chains; nothing is copied.
  const SignalsToolHealth& th = r.tool_health;
  w.Key("tool_health")
      .BeginObject()
      .KV("total_failure_signals", th.total_failure_signals)
      .KV("total_retries", th.total_retries)
      .KV("total_edit_churn", th.total_edit_churn)
      .KV("consecutive_failure_max", th.consecutive_failure_max)
      .KV("sessions_with_failures", th.sessions_with_failures)
      .KV("failure_rate", th.failure_rate)
      .EndObject();
  const SignalsContextHealth& ch = r.context_health;
  w.Key("context_health")
      .BeginObject()
      .KV("avg_compaction_count", ch.avg_compaction_count)
      .KV("sessions_with_compaction", ch.sessions_with_compaction)
      .KV("mid_task_compaction_count", ch.mid_task_compaction_count)
      .KV("sessions_with_mid_task_compaction", ch.sessions_with_mid_task_compaction)
      .KV("sessions_with_context_data", ch.sessions_with_context_data);
  // This average can be null, unlike avg_compaction_count in the same object, which is a plain
  // number.
  WriteOptional(w, "avg_context_pressure", ch.avg_context_pressure);
  w.KV("high_pressure_sessions", ch.high_pressure_sessions).EndObject();
  // The four outcome counts of a bucket are separate fields, so a zero is written for an outcome
  // that did not occur. The outcome maps above leave out a missing name instead.
  WriteList(w, "trend", r.trend, [&](const SignalsTrendBucket& b) {
    w.BeginObject().KV("date", b.date).KV("session_count", b.session_count);
    WriteOptional(w, "avg_health_score", b.avg_health_score);
    w.KV("completed", b.completed)
        .KV("errored", b.errored)
        .KV("abandoned", b.abandoned)
        .KV("unknown", b.unknown)
        .KV("avg_failure_signals", b.avg_failure_signals)
        .EndObject();
  });
  // Both lists use the same row writer and differ just in the key that holds the name.
  WriteGroupRows(w, "by_agent", "agent", r.by_agent);
  WriteGroupRows(w, "by_project", "project", r.by_project);
  w.EndObject();
}

// Opens its array in the chain instead of through WriteList, so it also has to close it by hand
// below.
void WriteJson(base::JsonWriter& w, const TopSessionsResponse& r) {
  w.BeginObject().KV("metric", r.metric).Key("sessions").BeginArray();
  for (const TopSession& s : r.sessions) {
    w.BeginObject().KV("id", s.id).KV("project", s.project).KV("first_message", s.first_message);
    w.KV("message_count", s.message_count)
        .KV("output_tokens", s.output_tokens)
        .KV("duration_min", s.duration_min)
        .EndObject();
  }
  // The array must be closed before the object that holds it; the order of these two calls
  // matters.
  w.EndArray().EndObject();
}

// One lambda writes both lists, so a file has the same fields in each. A file that is in both
// lists is written out twice in full, as the hotspots test shows for index.html. That test
// compares the text exactly, so new keys or a new order need a change there too.
void WriteJson(base::JsonWriter& w, const FileHotspotsResponse& r) {
  auto files = [&](std::string_view key, const std::vector<FileHotspot>& list) {
    WriteList(w, key, list, [&](const FileHotspot& h) {
      w.BeginObject()
          .KV("file_path", h.file_path)
          .KV("short_name", h.short_name)
          .KV("read_count", h.read_count)
          .KV("edit_count", h.edit_count)
          .KV("classification", h.classification)
          .EndObject();
    });
  };
  w.BeginObject();
  files("top_files", r.top_files);
  files("read_only_candidates", r.read_only_candidates);
  w.KV("total_files_read", r.total_files_read).KV("total_files_edited", r.total_files_edited).EndObject();
}

// Three lambdas build on each other: percentiles is used by overview, and overview by breakdowns.
// They have to be declared in this order, since each captures the ones before it by reference.
void WriteJson(base::JsonWriter& w, const VelocityResponse& r) {
  auto percentiles = [&](std::string_view key, const Percentiles& p) {
    w.Key(key).BeginObject().KV("p50", p.p50).KV("p90", p.p90).EndObject();
  };
  // Writes a key and a full object, so it can be used both at the top level and inside a breakdown
  // row.
  auto overview = [&](std::string_view key, const VelocityOverview& o) {
    w.Key(key).BeginObject();
    percentiles("turn_cycle_sec", o.turn_cycle_sec);
    percentiles("first_response_sec", o.first_response_sec);
    w.KV("msgs_per_active_min", o.msgs_per_active_min)
        .KV("chars_per_active_min", o.chars_per_active_min)
        .KV("tool_calls_per_active_min", o.tool_calls_per_active_min)
        .EndObject();
  };
  auto breakdowns = [&](std::string_view key, const std::vector<VelocityBreakdown>& list) {
    WriteList(w, key, list, [&](const VelocityBreakdown& b) {
      w.BeginObject().KV("label", b.label).KV("sessions", b.sessions);
      // The overall figures and those of each row share one shape, so the same reading code fits
      // "overall" and "overview".
      overview("overview", b.overview);
      w.EndObject();
    });
  };
  w.BeginObject();
  overview("overall", r.overall);
  breakdowns("by_agent", r.by_agent);
  breakdowns("by_complexity", r.by_complexity);
  w.EndObject();
}

// The ratio is taken from the record, both for the total and for each date. No division happens
// here, so what it is when there are no action calls is settled by the code that fills the record.
void WriteJson(base::JsonWriter& w, const InvestigationRatioResponse& r) {
  w.BeginObject()
      .KV("investigation_calls", r.investigation_calls)
      .KV("action_calls", r.action_calls)
      .KV("ratio", r.ratio)
      .KV("status", r.status);
  WriteList(w, "by_tool", r.by_tool, [&](const ToolNameCount& c) {
    w.BeginObject().KV("tool_name", c.tool_name).KV("count", c.count).KV("pct", c.pct).EndObject();
  });
  WriteList(w, "trend", r.trend, [&](const RatioTrendEntry& t) {
    w.BeginObject()
        .KV("date", t.date)
        .KV("investigation_calls", t.investigation_calls)
        .KV("action_calls", t.action_calls)
        .KV("ratio", t.ratio)
        .EndObject();
  });
  w.EndObject();
}

// The categories carry a percentage in the list, while the trend holds bare counts and
// top_commands has no share at all.
void WriteJson(base::JsonWriter& w, const BashPatternsResponse& r) {
  w.BeginObject().KV("total_bash_calls", r.total_bash_calls);
  WriteList(w, "by_category", r.by_category, [&](const BashCategoryCount& c) {
    w.BeginObject().KV("category", c.category).KV("count", c.count).KV("pct", c.pct).EndObject();
  });
  WriteList(w, "trend", r.trend, [&](const BashTrendEntry& t) {
    w.BeginObject().KV("date", t.date).Key("by_category");
    WriteCounts(w, t.by_category);
    w.EndObject();
  });
  // The command text is a value here and not a key, so it needs no uniqueness; the list keeps the
  // order it was given.
  WriteList(w, "top_commands", r.top_commands, [&](const CommandCount& c) {
    w.BeginObject().KV("command", c.command).KV("count", c.count).EndObject();
  });
  w.EndObject();
}

// The lambda at the top is called twice near the end, after the chain has been broken, so that
// both statistics objects have the same six fields.
void WriteJson(base::JsonWriter& w, const TokenEconomicsResponse& r) {
  auto stats = [&](std::string_view key, const DistributionStats& d) {
    w.Key(key)
        .BeginObject()
        .KV("avg", d.avg)
        .KV("median", d.median)
        .KV("p95", d.p95)
        .KV("min", d.min)
        .KV("max", d.max)
        .KV("count", d.count)
        .EndObject();
  };
  w.BeginObject();
  // Writes the same shape as WriteBuckets, but the element type is a different one, so that helper
  // cannot take this list.
  WriteList(w, "context_utilization", r.context_utilization, [&](const UtilizationBucket& b) {
    w.BeginObject().KV("label", b.label).KV("count", b.count).EndObject();
  });
  w.KV("avg_peak_context_pct", r.avg_peak_context_pct)
      .KV("total_output_tokens", r.total_output_tokens)
      .KV("total_input_tokens", r.total_input_tokens)
      .KV("avg_output_per_msg", r.avg_output_per_msg);
  WriteList(w, "model_breakdown", r.model_breakdown, [&](const ModelUsage& m) {
    w.BeginObject()
        .KV("model", m.model)
        .KV("sessions", m.sessions)
        .KV("messages", m.messages)
        .KV("pct", m.pct)
        .KV("output_tokens", m.output_tokens)
        .KV("input_tokens", m.input_tokens)
        .KV("cache_read_tokens", m.cache_read_tokens)
        .KV("cache_create_tokens", m.cache_create_tokens)
        .KV("tool_calls", m.tool_calls)
        .KV("avg_duration_min", m.avg_duration_min)
        .KV("avg_messages_per_session", m.avg_messages_per_session)
        .KV("autonomy_ratio", m.autonomy_ratio)
        .EndObject();
  });
  // Three session counts are written per date, because sessions with input figures and sessions
  // with output figures are counted apart from the total.
  WriteList(w, "output_trend", r.output_trend, [&](const TokenTrendEntry& t) {
    w.BeginObject()
        .KV("date", t.date)
        .KV("input_tokens", t.input_tokens)
        .KV("output_tokens", t.output_tokens)
        .KV("sessions", t.sessions)
        .KV("input_sessions", t.input_sessions)
        .KV("output_sessions", t.output_sessions)
        .KV("avg_input_per_session", t.avg_input_per_session)
        .KV("avg_per_session", t.avg_per_session)
        .EndObject();
  });
  // The cache figures sit in an object of their own. Its total_input_tokens is a separate field
  // from the one of the same name at the top level, and the two are not compared here.
  w.Key("cache")
      .BeginObject()
      .KV("total_input_tokens", r.cache.total_input_tokens)
      .KV("total_cache_read_tokens", r.cache.total_cache_read_tokens)
      .KV("total_cache_create_tokens", r.cache.total_cache_create_tokens)
      .KV("cache_hit_rate", r.cache.cache_hit_rate)
      .EndObject();
  WriteList(w, "cost_by_model", r.cost_by_model, [&](const ModelCost& c) {
    w.BeginObject()
        .KV("model", c.model)
        .KV("input_cost", c.input_cost)
        .KV("output_cost", c.output_cost)
        .KV("cache_cost", c.cache_cost)
        .KV("total_cost", c.total_cost)
        .EndObject();
  });
  w.KV("total_estimated_cost", r.total_estimated_cost).KV("tokens_per_minute", r.tokens_per_minute);
  stats("tokens_per_minute_stats", r.tokens_per_minute_stats);
  stats("output_per_session_stats", r.output_per_session_stats);
  // The elements are bare strings, such as ["a","b"], so the callback writes a single value and
  // opens no object.
  WriteList(w, "unpriced_models", r.unpriced_models, [&](const std::string& m) { w.String(m); });
  WriteList(w, "daily_output", r.daily_output, [&](const DailyOutput& d) {
    w.BeginObject().KV("date", d.date).KV("output_tokens", d.output_tokens).EndObject();
  });
  w.EndObject();
}

// The findings keep their session, project and agent whether or not they are revealed; only the
// full command or path depends on it. The governance test compares the text exactly, so the key
// order is fixed by it as well.
void WriteJson(base::JsonWriter& w, const GovernanceResponse& r) {
  auto counts = [&](std::string_view key, const std::vector<CategoryCount>& list) {
    WriteList(w, key, list, [&](const CategoryCount& c) {
      w.BeginObject().KV("category", c.category).KV("count", c.count).EndObject();
    });
  };
  const GovernanceKPIs& k = r.kpis;
  w.BeginObject()
      .Key("kpis")
      .BeginObject()
      .KV("sessions_governed", k.sessions_governed)
      .KV("distinct_agents", k.distinct_agents)
      .KV("automated_sessions", k.automated_sessions)
      .KV("automated_pct", k.automated_pct)
      .KV("risky_command_count", k.risky_command_count)
      .KV("sensitive_access_count", k.sensitive_access_count)
      .EndObject();
  // RiskBucket has the same two fields as CategoryCount but is a type of its own, so the lambda
  // above does not accept this list.
  WriteList(w, "risk_buckets", r.risk_buckets, [&](const RiskBucket& b) {
    w.BeginObject().KV("category", b.category).KV("count", b.count).EndObject();
  });
  WriteList(w, "risky_commands", r.risky_commands, [&](const RiskyCommandFinding& f) {
    w.BeginObject()
        .KV("session_id", f.session_id)
        .KV("project", f.project)
        .KV("agent", f.agent)
        .KV("category", f.category)
        .KV("preview", f.preview);
    // An unset command leaves the key out entirely, which differs from the null written for a
    // missing average. The preview is written in both cases.
    if (f.command) w.KV("command", *f.command);
    w.EndObject();
  });
  counts("sensitive_kinds", r.sensitive_kinds);
  WriteList(w, "sensitive_access", r.sensitive_access, [&](const SensitiveAccessFinding& f) {
    w.BeginObject()
        .KV("session_id", f.session_id)
        .KV("project", f.project)
        .KV("agent", f.agent)
        .KV("tool", f.tool)
        .KV("kind", f.kind)
        .KV("preview", f.preview);
    // Follows the same rule as the command above: with reveal set, the .env finding gains
    // "path":".env"; without it the object ends after the preview.
    if (f.path) w.KV("path", *f.path);
    w.EndObject();
  });
  counts("tool_surface", r.tool_surface);
  counts("session_disposition", r.session_disposition);
  WriteList(w, "agent_attribution", r.agent_attribution, [&](const AgentAttribution& a) {
    w.BeginObject()
        .KV("agent", a.agent)
        .KV("sessions", a.sessions)
        .KV("risky_commands", a.risky_commands)
        .KV("sensitive_access", a.sensitive_access)
        .EndObject();
  });
  WriteList(w, "project_summary", r.project_summary, [&](const ProjectGovernanceRow& p) {
    w.BeginObject()
        .KV("project", p.project)
        .KV("sessions", p.sessions)
        .KV("risky_commands", p.risky_commands)
        .KV("sensitive_access", p.sensitive_access)
        .EndObject();
  });
  // Tells a reader whether full values were asked for, which the lists alone cannot show when they
  // are empty.
  w.KV("revealed", r.revealed).EndObject();
}

// The lists and the three totals are independent fields of the record.
void WriteJson(base::JsonWriter& w, const SecurityGovernanceResponse& r) {
  w.BeginObject();
  WriteList(w, "web_fetch_domains", r.web_fetch_domains, [&](const DomainCount& d) {
    w.BeginObject().KV("domain", d.domain).KV("count", d.count).EndObject();
  });
  WriteList(w, "web_search_queries", r.web_search_queries, [&](const SearchQuery& q) {
    w.BeginObject().KV("query", q.query).KV("count", q.count).EndObject();
  });
  WriteList(w, "mcp_servers", r.mcp_servers, [&](const MCPServer& m) {
    w.BeginObject().KV("name", m.name).KV("call_count", m.call_count);
    // An MCP server without tools still gets "tools":[], so the key can be read without a check.
    WriteList(w, "tools", m.tools, [&](const std::string& t) { w.String(t); });
    w.EndObject();
  });
  WriteList(w, "builtin_skills", r.builtin_skills, [&](const SkillCount& c) {
    w.BeginObject().KV("name", c.name).KV("count", c.count).EndObject();
  });
  WriteList(w, "web_activity_by_agent", r.web_activity_by_agent, [&](const AgentWebActivity& a) {
    w.BeginObject().KV("agent", a.agent).KV("fetches", a.fetches).KV("searches", a.searches).EndObject();
  });
  // The totals are not summed from the lists above, so they need not match the rows shown.
  w.KV("total_web_fetches", r.total_web_fetches)
      .KV("total_web_searches", r.total_web_searches)
      .KV("total_mcp_calls", r.total_mcp_calls)
      .EndObject();
}

// The factor lambda writes a value without a key. That lets it serve as a WriteList callback and
// also stand alone after a key has been written.
void WriteJson(base::JsonWriter& w, const TrustGovernanceResponse& r) {
  auto factor = [&](const RiskFactor& f) {
    w.BeginObject()
        .KV("id", f.id)
        .KV("label", f.label)
        .KV("score", f.score)
        .KV("weight", f.weight)
        .KV("detail", f.detail)
        .EndObject();
  };
  w.BeginObject()
      .KV("scored_sessions", r.scored_sessions)
      .KV("unscored_sessions", r.unscored_sessions)
      .KV("avg_risk_score", r.avg_risk_score);
  WriteList(w, "grade_distribution", r.grade_distribution, [&](const GradeCount& g) {
    w.BeginObject().KV("grade", g.grade).KV("count", g.count).EndObject();
  });
  WriteList(w, "level_distribution", r.level_distribution, [&](const LevelCount& l) {
    w.BeginObject().KV("level", l.level).KV("count", l.count).EndObject();
  });
  // An average has avg_score in place of score and no detail, so the factor lambda does not fit
  // here.
  WriteList(w, "factor_averages", r.factor_averages, [&](const RiskFactorAverage& a) {
    w.BeginObject()
        .KV("id", a.id)
        .KV("label", a.label)
        .KV("avg_score", a.avg_score)
        .KV("weight", a.weight)
        .EndObject();
  });
  WriteList(w, "riskiest_sessions", r.riskiest_sessions, [&](const RiskySession& s) {
    w.BeginObject()
        .KV("id", s.id)
        .KV("project", s.project)
        .KV("agent", s.agent)
        .KV("score", s.score)
        .KV("grade", s.grade)
        .KV("started_at", s.started_at);
    // The key is written inside the check, because a key without a value would break the object. A
    // session without a top factor has no such key, not a null.
    if (s.top_factor) {
      w.Key("top_factor");
      factor(*s.top_factor);
    }
    // Unlike the other lists, this one is dropped when it is empty, so a reader must allow for a
    // session without the factors key.
    if (!s.factors.empty()) WriteList(w, "factors", s.factors, factor);
    w.EndObject();
  });
  w.EndObject();
}

}  // namespace tarnwick::db
