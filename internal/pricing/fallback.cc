// The built-in price table, used until the public price list has been
// fetched and for models the list does not name. Written by
// scripts/update-prices from @pydantic/genai-prices 0.1.13,
// prices in force on 2026-10-15. Do not edit by hand: change
// tools/genai-prices/generate.mjs and run scripts/update-prices.
#include "internal/pricing/pricing.h"

namespace tarnwick::pricing {

const std::string_view kFallbackVersion = "2026-10-15.2";
const std::string_view kFallbackSource = "@pydantic/genai-prices 0.1.13";
const std::string_view kFallbackPriceDate = "2026-10-15";

std::vector<ModelPricing> FallbackPricing() {
  // clang-format off
  return {
      {"claude-sonnet-4-6", 3, 15, 3.75, 0.3},  // anthropic/claude-sonnet-4-6
      {"claude-opus-4-6", 5, 25, 6.25, 0.5},  // anthropic/claude-opus-4-6
      {"claude-haiku-4-5-20251001", 1, 5, 1.25, 0.1},  // anthropic/claude-haiku-4-5
      {"gpt-5-codex", 1.25, 10, 0, 0.125},  // openai/gpt-5
      {"codex-auto-review", 1.25, 10, 0, 0.125},  // not in the data set: kept
      {"gpt-5.1-codex", 1.25, 10, 0, 0.125},  // openai/gpt-5.1
      {"gpt-5.1-codex-mini", 0.25, 2, 0, 0.025},  // openai/gpt-5.1-codex-mini
      {"gpt-5.2", 1.75, 14, 0, 0.175},  // openai/gpt-5.2
      {"gpt-5.4", 2.5, 15, 0, 0.25},  // openai/gpt-5.4
      {"gpt-5.5", 5, 30, 0, 0.5},  // openai/gpt-5.5
      {"gpt-5.2-codex", 1.75, 14, 0, 0.175},  // openai/gpt-5.2
      {"gpt-5.3-codex", 1.75, 14, 0, 0.175},  // openai/gpt-5.3-codex
      {"gpt-5.4-mini", 0.75, 4.5, 0, 0.075},  // openai/gpt-5.4-mini
      {"gpt-5.4-nano", 0.2, 1.25, 0, 0.02},  // openai/gpt-5.4-nano
      {"gpt-5.1-codex-max", 1.25, 10, 0, 0.125},  // openai/gpt-5.1
      {"claude-sonnet-4-20250514", 3, 15, 3.75, 0.3},  // anthropic/claude-sonnet-4-0
      {"claude-sonnet-4-5-20250929", 3, 15, 3.75, 0.3},  // anthropic/claude-sonnet-4-5
      {"claude-opus-4-20250514", 15, 75, 18.75, 1.5},  // anthropic/claude-opus-4-0
      {"claude-3-5-haiku-20241022", 0.8, 4, 1, 0.08},  // anthropic/claude-3-5-haiku-latest
      {"moonshotai/Kimi-K2.5", 0.6, 3, 0, 0.1},  // moonshotai/kimi-k2.5
      {"moonshotai/kimi-k2.5", 0.6, 3, 0, 0.1},  // moonshotai/kimi-k2.5
      {"kimi-k2.5", 0.6, 3, 0, 0.1},  // moonshotai/kimi-k2.5
      {"k2p5", 0.6, 3, 0, 0.1},  // moonshotai/kimi-k2.5
      {"moonshotai/Kimi-K2-Thinking", 0.6, 2.5, 0, 0.15},  // moonshotai/kimi-k2-thinking
      {"moonshotai/Kimi-K2-Instruct", 0.57, 2.3, 0, 0},  // moonshotai/kimi-k2
      {"zai-org/GLM-4.6", 0.6, 2.2, 0, 0.11},  // not in the data set: kept
      {"z-ai/glm-5.1", 1.4, 4.4, 0, 0.26},  // not in the data set: kept
      {"zai-org/GLM-5.2", 1.4, 4.4, 0, 0.26},  // zai/GLM-5.2
      {"glm-5", 1, 3.2, 0, 0.2},  // not in the data set: kept
      {"gemini-3-pro-high", 2, 12, 0, 0.2},  // google/gemini-3-pro-preview
      {"gemini-3.1-pro-low", 2, 12, 0, 0.2},  // google/gemini-3.1-pro-preview
      {"Qwen/Qwen3-Coder-480B-A35B-Instruct", 0.4, 1.6, 0, 0},  // not in the data set: kept
      {"qwen/qwen3.5-397b-a17b", 0.6, 3.6, 0, 0},  // not in the data set: kept
      {"qwen/qwen3.5-35b-a3b", 0.25, 2, 0, 0},  // not in the data set: kept
      {"openai/gpt-oss-120b", 0.15, 0.6, 0, 0},  // not in the data set: kept
      {"MiniMax-M2.5", 0.3, 1.2, 0.375, 0.03},  // not in the data set: kept
      {"MiniMax-M2.7", 0.3, 1.2, 0.375, 0.06},  // minimax/MiniMax-M2.7
      {"nemotron-3-ultra", 0.3, 0.75, 0, 0},  // not in the data set: kept
      {"nvidia/NVIDIA-Nemotron-3-Ultra-550B-A55B", 0.3, 0.75, 0, 0},  // not in the data set: kept
      {"duo-chat-gpt-5-1", 1.25, 10, 0, 0.125},  // openai/gpt-5.1
      {"duo-chat-gpt-5-codex", 1.25, 10, 0, 0.125},  // openai/gpt-5
      {"duo-chat-gpt-5-mini", 0.25, 2, 0, 0.025},  // openai/gpt-5-mini
      {"duo-chat-opus-4-5", 5, 25, 6.25, 0.5},  // anthropic/claude-opus-4-5
      {"duo-chat-sonnet-4-5", 3, 15, 3.75, 0.3},  // anthropic/claude-sonnet-4-5
      {"trinity-large-preview-free", 0, 0, 0, 0},  // not in the data set: kept
      {"kimi-k2.5-free", 0, 0, 0, 0},  // not in the data set: kept
      {"glm-5-free", 0, 0, 0, 0},  // not in the data set: kept
      {"glm-4.7-free", 0, 0, 0, 0},  // not in the data set: kept
      {"nemotron-3-super-free", 0, 0, 0, 0},  // not in the data set: kept
      {"minimax-m2.5-free", 0, 0, 0, 0},  // not in the data set: kept
      {"big-pickle", 0, 0, 0, 0},  // not in the data set: kept
      {"gemma4:e4b", 0, 0, 0, 0},  // not in the data set: kept
      {"claude-opus-4-7", 5, 25, 6.25, 0.5},  // anthropic/claude-opus-4-7
      {"claude-opus-4-5-20251101", 5, 25, 6.25, 0.5},  // anthropic/claude-opus-4-5
      {"claude-opus-4-5", 5, 25, 6.25, 0.5},  // anthropic/claude-opus-4-5
      {"claude-opus-4-1-20250805", 15, 75, 18.75, 1.5},  // anthropic/claude-opus-4-1
      {"claude-opus-4-1", 15, 75, 18.75, 1.5},  // anthropic/claude-opus-4-1
      {"claude-sonnet-4-5", 3, 15, 3.75, 0.3},  // anthropic/claude-sonnet-4-5
      {"claude-sonnet-4", 3, 15, 3.75, 0.3},  // anthropic/claude-sonnet-4-0
      {"claude-haiku-4-5", 1, 5, 1.25, 0.1},  // anthropic/claude-haiku-4-5
      {"claude-3-7-sonnet-20250219", 3, 15, 3.75, 0.3},  // anthropic/claude-3-7-sonnet-latest
      {"gpt-5", 1.25, 10, 0, 0.125},  // openai/gpt-5
      {"gpt-5-mini", 0.25, 2, 0, 0.025},  // openai/gpt-5-mini
      {"gpt-5-nano", 0.05, 0.4, 0, 0.005},  // openai/gpt-5-nano
      {"gpt-5.1", 1.25, 10, 0, 0.125},  // openai/gpt-5.1
      {"gpt-4.1", 2, 8, 0, 0.5},  // openai/gpt-4.1
      {"gpt-4.1-mini", 0.4, 1.6, 0, 0.1},  // openai/gpt-4.1-mini
      {"gpt-4o", 2.5, 10, 0, 1.25},  // openai/gpt-4o
      {"gpt-4o-mini", 0.15, 0.6, 0, 0.075},  // openai/gpt-4o-mini
      {"gemini-3-pro", 2, 12, 0, 0.2},  // google/gemini-3-pro-preview
      {"gemini-3-pro-preview", 2, 12, 0, 0.2},  // google/gemini-3-pro-preview
      {"gemini-3-pro-image-preview", 2, 12, 0, 0},  // google/gemini-3-pro-image-preview
      {"gemini-3.1-pro-preview", 2, 12, 0, 0.2},  // google/gemini-3.1-pro-preview
      {"gemini-3-flash-preview", 0.5, 3, 0, 0.05},  // google/gemini-3-flash-preview
      {"gemini-2.5-pro", 1.25, 10, 0, 0.125},  // google/gemini-2.5-pro
      {"gemini-2.5-flash", 0.3, 2.5, 0, 0.03},  // google/gemini-2.5-flash
      {"custom:BYOK-GPT-5-MINI-0", 0.25, 2, 0, 0.025},  // openai/gpt-5-mini
      {"regional.anthropic.claude-haiku-4-5-20251001", 1.1, 5.5, 1.375, 0.11},  // aws/regional.anthropic.claude-haiku-4-5-20251001-v1:0
      {"regional.anthropic.claude-sonnet-4-5-20250929", 3.3, 16.5, 4.125, 0.33},  // aws/regional.anthropic.claude-sonnet-4-5-20250929-v1:0
      {"regional.anthropic.claude-sonnet-4-20250514", 3, 15, 3.75, 0.3},  // aws/regional.anthropic.claude-sonnet-4-20250514-v1:0
      {"regional.anthropic.claude-sonnet-4-6", 3.3, 16.5, 4.125, 0.33},  // aws/regional.anthropic.claude-sonnet-4-6-v1:0
      {"regional.anthropic.claude-opus-4-20250514", 15, 75, 18.75, 1.5},  // aws/regional.anthropic.claude-opus-4-20250514-v1:0
      {"regional.anthropic.claude-opus-4-1-20250805", 15, 75, 18.75, 1.5},  // aws/regional.anthropic.claude-opus-4-1-20250805-v1:0
      {"regional.anthropic.claude-opus-4-5", 5.5, 27.5, 6.875, 0.55},  // aws/regional.anthropic.claude-opus-4-5-v1:0
      {"regional.anthropic.claude-opus-4-6", 5.5, 27.5, 6.875, 0.55},  // aws/regional.anthropic.claude-opus-4-6-v1:0
      {"regional.anthropic.claude-opus-4-7", 5.5, 27.5, 6.875, 0.55},  // aws/regional.anthropic.claude-opus-4-7-v1:0
      {"regional.anthropic.claude-3-7-sonnet-20250219", 3, 15, 3.75, 0.3},  // aws/regional.anthropic.claude-3-7-sonnet-20250219-v1:0
      {"regional.anthropic.claude-3-5-haiku-20241022", 0.8, 4, 1, 0.08},  // aws/regional.anthropic.claude-3-5-haiku-20241022-v1:0
      {"global.anthropic.claude-haiku-4-5-20251001", 1, 5, 1.25, 0.1},  // aws/global.anthropic.claude-haiku-4-5-20251001-v1:0
      {"global.anthropic.claude-sonnet-4-5-20250929", 3, 15, 3.75, 0.3},  // aws/global.anthropic.claude-sonnet-4-5-20250929-v1:0
      {"global.anthropic.claude-sonnet-4-20250514", 3, 15, 3.75, 0.3},  // aws/global.anthropic.claude-sonnet-4-20250514-v1:0
      {"global.anthropic.claude-sonnet-4-6", 3, 15, 3.75, 0.3},  // aws/global.anthropic.claude-sonnet-4-6-v1:0
      {"global.anthropic.claude-opus-4-5", 5, 25, 6.25, 0.5},  // aws/global.anthropic.claude-opus-4-5-v1:0
      {"global.anthropic.claude-opus-4-6", 5, 25, 6.25, 0.5},  // aws/global.anthropic.claude-opus-4-6-v1:0
      {"global.anthropic.claude-opus-4-7", 5, 25, 6.25, 0.5},  // aws/global.anthropic.claude-opus-4-7-v1:0
  };
  // clang-format on
}

}  // namespace tarnwick::pricing
