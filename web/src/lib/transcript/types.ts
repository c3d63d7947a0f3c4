// The message records the transcript reads.

export interface ResultEvent {
  status: string;
  content: string;
}

export interface ToolCall {
  tool_name: string;
  category?: string;
  tool_use_id?: string;
  input_json?: string;
  result_content?: string;
  result_events?: ResultEvent[];
  subagent_session_id?: string;
}

export interface Message {
  id: number | string;
  session_id: string;
  ordinal: number;
  role: string;
  content: string;
  content_length?: number;
  timestamp?: string | null;
  model?: string;
  has_tool_use?: boolean;
  is_system?: boolean;
  tool_calls?: ToolCall[];
}
