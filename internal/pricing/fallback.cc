// The built-in price table, used until the public price list has been
// fetched and for models the list does not name.
#include "internal/pricing/pricing.h"

namespace tarnwick::pricing {

std::vector<ModelPricing> FallbackPricing() {
  return {
      {"claude-sonnet-4-6", 3, 15, 3.75, 0.3},
      {"claude-opus-4-6", 5, 25, 6.25, 0.5},
      {"claude-haiku-4-5-20251001", 1, 5, 1.25, 0.1},
      {"gpt-5-codex", 1.25, 10, 0, 0.125},
      {"codex-auto-review", 1.25, 10, 0, 0.125},
      {"gpt-5.1-codex", 1.25, 10, 0, 0.125},
      {"gpt-5.1-codex-mini", 0.25, 2, 0, 0.025},
      {"gpt-5.2", 1.75, 14, 0, 0.175},
      {"gpt-5.4", 2.5, 15, 0, 0},
      {"gpt-5.5", 5, 30, 0, 0.5},
      {"gpt-5.2-codex", 1.75, 14, 0, 0},
      {"gpt-5.3-codex", 1.75, 14, 0, 0},
      {"gpt-5.4-mini", 0.75, 4.5, 0, 0},
      {"gpt-5.4-nano", 0.2, 1.25, 0, 0},
      {"gpt-5.1-codex-max", 1.25, 10, 0, 0},
      {"claude-sonnet-4-20250514", 3, 15, 3.75, 0.3},
      {"claude-sonnet-4-5-20250514", 3, 15, 3.75, 0.3},
      {"claude-opus-4-20250514", 15, 75, 18.75, 1.5},
      {"claude-haiku-3-5-20241022", 0.8, 4, 1, 0.08},
      {"moonshotai/Kimi-K2.5", 0.6, 3, 0, 0.1},
      {"moonshotai/kimi-k2.5", 0.6, 3, 0, 0.1},
      {"kimi-k2.5", 0.6, 3, 0, 0.1},
      {"k2p5", 0.6, 3, 0, 0.1},
      {"moonshotai/Kimi-K2-Thinking", 0.6, 2.5, 0, 0},
      {"moonshotai/Kimi-K2-Instruct", 0.6, 2.5, 0, 0},
      {"zai-org/GLM-4.6", 0.6, 2.2, 0, 0.11},
      {"z-ai/glm-5.1", 1.4, 4.4, 0, 0.26},
      {"zai-org/GLM-5.2", 1.4, 4.4, 0, 0},
      {"glm-5", 1, 3.2, 0, 0.2},
      {"gemini-3-pro-high", 2, 12, 0, 0.2},
      {"gemini-3.1-pro-low", 2, 12, 0, 0.2},
      {"Qwen/Qwen3-Coder-480B-A35B-Instruct", 0.4, 1.6, 0, 0},
      {"qwen/qwen3.5-397b-a17b", 0.6, 3.6, 0, 0},
      {"qwen/qwen3.5-35b-a3b", 0.25, 2, 0, 0},
      {"openai/gpt-oss-120b", 0.15, 0.6, 0, 0},
      {"MiniMax-M2.5", 0.3, 1.2, 0.375, 0.03},
      {"MiniMax-M2.7", 0.3, 1.2, 0, 0.06},
      {"nemotron-3-ultra", 0.3, 0.75, 0, 0},
      {"nvidia/NVIDIA-Nemotron-3-Ultra-550B-A55B", 0.3, 0.75, 0, 0},
      {"duo-chat-gpt-5-1", 1.25, 10, 0, 0.125},
      {"duo-chat-gpt-5-codex", 1.25, 10, 0, 0.125},
      {"duo-chat-gpt-5-mini", 0.25, 2, 0, 0.025},
      {"duo-chat-opus-4-5", 5, 25, 6.25, 0.5},
      {"duo-chat-sonnet-4-5", 3, 15, 3.75, 0.3},
      // Free models: a rate of 0 is a price of zero, not an unknown price.
      {"trinity-large-preview-free", 0, 0, 0, 0},
      {"kimi-k2.5-free", 0, 0, 0, 0},
      {"glm-5-free", 0, 0, 0, 0},
      {"glm-4.7-free", 0, 0, 0, 0},
      {"nemotron-3-super-free", 0, 0, 0, 0},
      {"minimax-m2.5-free", 0, 0, 0, 0},
      {"big-pickle", 0, 0, 0, 0},
      {"gemma4:e4b", 0, 0, 0, 0},
  };
}

}  // namespace tarnwick::pricing
