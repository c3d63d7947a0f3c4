// Writes internal/pricing/fallback.cc, the built-in price table, from the
// locked @pydantic/genai-prices package: each row names the data set's
// provider and model whose prices it takes, and rows for models the data set
// does not list keep the figures written here. With --check it writes
// nothing and fails when the file differs from what it would write.
//
//   node tools/genai-prices/generate.mjs [--check]
//
// scripts/update-prices installs the locked package and runs this. After
// raising the package's version, set `priceDate` to the day that release
// was published: prices are taken as in force on that day, so the table
// does not change from one run to the next.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const prices = require('@pydantic/genai-prices');
const pkg = JSON.parse(readFileSync(join(here, 'node_modules/@pydantic/genai-prices/package.json'), 'utf8'));

const priceDate = '2026-10-15';
// Raised when the rows below change while the package stays the same, so
// that indexes written with the earlier table take the new one.
const revision = 2;
const out = join(here, '../../internal/pricing/fallback.cc');

// pattern: the model name the index keys the row by. from: "provider/model"
// of the data set (the data set's own matching must land on that model).
// keep: [input, output, cache creation, cache read] for a model the data set
// does not list.
const rows = [
  { pattern: 'claude-sonnet-4-6', from: 'anthropic/claude-sonnet-4-6' },
  { pattern: 'claude-opus-4-6', from: 'anthropic/claude-opus-4-6' },
  { pattern: 'claude-haiku-4-5-20251001', from: 'anthropic/claude-haiku-4-5' },
  { pattern: 'gpt-5-codex', from: 'openai/gpt-5' },
  { pattern: 'codex-auto-review', keep: [1.25, 10, 0, 0.125] },
  { pattern: 'gpt-5.1-codex', from: 'openai/gpt-5.1' },
  { pattern: 'gpt-5.1-codex-mini', from: 'openai/gpt-5.1-codex-mini' },
  { pattern: 'gpt-5.2', from: 'openai/gpt-5.2' },
  { pattern: 'gpt-5.4', from: 'openai/gpt-5.4' },
  { pattern: 'gpt-5.5', from: 'openai/gpt-5.5' },
  { pattern: 'gpt-5.2-codex', from: 'openai/gpt-5.2' },
  { pattern: 'gpt-5.3-codex', from: 'openai/gpt-5.3-codex' },
  { pattern: 'gpt-5.4-mini', from: 'openai/gpt-5.4-mini' },
  { pattern: 'gpt-5.4-nano', from: 'openai/gpt-5.4-nano' },
  { pattern: 'gpt-5.1-codex-max', from: 'openai/gpt-5.1' },
  { pattern: 'claude-sonnet-4-20250514', from: 'anthropic/claude-sonnet-4-0' },
  { pattern: 'claude-sonnet-4-5-20250929', from: 'anthropic/claude-sonnet-4-5' },
  { pattern: 'claude-opus-4-20250514', from: 'anthropic/claude-opus-4-0' },
  { pattern: 'claude-3-5-haiku-20241022', from: 'anthropic/claude-3-5-haiku-latest' },
  { pattern: 'moonshotai/Kimi-K2.5', from: 'moonshotai/kimi-k2.5' },
  { pattern: 'moonshotai/kimi-k2.5', from: 'moonshotai/kimi-k2.5' },
  { pattern: 'kimi-k2.5', from: 'moonshotai/kimi-k2.5' },
  { pattern: 'k2p5', from: 'moonshotai/kimi-k2.5' },
  { pattern: 'moonshotai/Kimi-K2-Thinking', from: 'moonshotai/kimi-k2-thinking' },
  { pattern: 'moonshotai/Kimi-K2-Instruct', from: 'moonshotai/kimi-k2' },
  { pattern: 'zai-org/GLM-4.6', keep: [0.6, 2.2, 0, 0.11] },
  { pattern: 'z-ai/glm-5.1', keep: [1.4, 4.4, 0, 0.26] },
  { pattern: 'zai-org/GLM-5.2', from: 'zai/GLM-5.2' },
  { pattern: 'glm-5', keep: [1, 3.2, 0, 0.2] },
  { pattern: 'gemini-3-pro-high', from: 'google/gemini-3-pro-preview' },
  { pattern: 'gemini-3.1-pro-low', from: 'google/gemini-3.1-pro-preview' },
  { pattern: 'Qwen/Qwen3-Coder-480B-A35B-Instruct', keep: [0.4, 1.6, 0, 0] },
  { pattern: 'qwen/qwen3.5-397b-a17b', keep: [0.6, 3.6, 0, 0] },
  { pattern: 'qwen/qwen3.5-35b-a3b', keep: [0.25, 2, 0, 0] },
  { pattern: 'openai/gpt-oss-120b', keep: [0.15, 0.6, 0, 0] },
  { pattern: 'MiniMax-M2.5', keep: [0.3, 1.2, 0.375, 0.03] },
  { pattern: 'MiniMax-M2.7', from: 'minimax/MiniMax-M2.7' },
  { pattern: 'nemotron-3-ultra', keep: [0.3, 0.75, 0, 0] },
  { pattern: 'nvidia/NVIDIA-Nemotron-3-Ultra-550B-A55B', keep: [0.3, 0.75, 0, 0] },
  { pattern: 'duo-chat-gpt-5-1', from: 'openai/gpt-5.1' },
  { pattern: 'duo-chat-gpt-5-codex', from: 'openai/gpt-5' },
  { pattern: 'duo-chat-gpt-5-mini', from: 'openai/gpt-5-mini' },
  { pattern: 'duo-chat-opus-4-5', from: 'anthropic/claude-opus-4-5' },
  { pattern: 'duo-chat-sonnet-4-5', from: 'anthropic/claude-sonnet-4-5' },
  // Free models: a rate of 0 is a price of zero, not an unknown price.
  { pattern: 'trinity-large-preview-free', keep: [0, 0, 0, 0] },
  { pattern: 'kimi-k2.5-free', keep: [0, 0, 0, 0] },
  { pattern: 'glm-5-free', keep: [0, 0, 0, 0] },
  { pattern: 'glm-4.7-free', keep: [0, 0, 0, 0] },
  { pattern: 'nemotron-3-super-free', keep: [0, 0, 0, 0] },
  { pattern: 'minimax-m2.5-free', keep: [0, 0, 0, 0] },
  { pattern: 'big-pickle', keep: [0, 0, 0, 0] },
  { pattern: 'gemma4:e4b', keep: [0, 0, 0, 0] },
  // The models that the agents' records name today. Names without a date
  // also price the provider-qualified and dotted spellings (the lookup's
  // canonical pass) and the dated releases of the same model (its prefix
  // pass).
  { pattern: 'claude-opus-4-7', from: 'anthropic/claude-opus-4-7' },
  { pattern: 'claude-opus-4-5-20251101', from: 'anthropic/claude-opus-4-5' },
  { pattern: 'claude-opus-4-5', from: 'anthropic/claude-opus-4-5' },
  { pattern: 'claude-opus-4-1-20250805', from: 'anthropic/claude-opus-4-1' },
  { pattern: 'claude-opus-4-1', from: 'anthropic/claude-opus-4-1' },
  { pattern: 'claude-sonnet-4-5', from: 'anthropic/claude-sonnet-4-5' },
  { pattern: 'claude-sonnet-4', from: 'anthropic/claude-sonnet-4-0' },
  { pattern: 'claude-haiku-4-5', from: 'anthropic/claude-haiku-4-5' },
  { pattern: 'claude-3-7-sonnet-20250219', from: 'anthropic/claude-3-7-sonnet-latest' },
  { pattern: 'gpt-5', from: 'openai/gpt-5' },
  { pattern: 'gpt-5-mini', from: 'openai/gpt-5-mini' },
  { pattern: 'gpt-5-nano', from: 'openai/gpt-5-nano' },
  { pattern: 'gpt-5.1', from: 'openai/gpt-5.1' },
  { pattern: 'gpt-4.1', from: 'openai/gpt-4.1' },
  { pattern: 'gpt-4.1-mini', from: 'openai/gpt-4.1-mini' },
  { pattern: 'gpt-4o', from: 'openai/gpt-4o' },
  { pattern: 'gpt-4o-mini', from: 'openai/gpt-4o-mini' },
  { pattern: 'gemini-3-pro', from: 'google/gemini-3-pro-preview' },
  { pattern: 'gemini-3-pro-preview', from: 'google/gemini-3-pro-preview' },
  { pattern: 'gemini-3-pro-image-preview', from: 'google/gemini-3-pro-image-preview' },
  { pattern: 'gemini-3.1-pro-preview', from: 'google/gemini-3.1-pro-preview' },
  { pattern: 'gemini-3-flash-preview', from: 'google/gemini-3-flash-preview' },
  { pattern: 'gemini-2.5-pro', from: 'google/gemini-2.5-pro' },
  { pattern: 'gemini-2.5-flash', from: 'google/gemini-2.5-flash' },
  // Factory Droid names a model reached with the user's own key
  // "custom:<name>-<n>"; the corpus's Droid session ran GPT-5 mini so.
  { pattern: 'custom:BYOK-GPT-5-MINI-0', from: 'openai/gpt-5-mini' },
  // Claude on Bedrock. AWS prices a model reached in one region or through a
  // geographic cross-region profile (us., eu., jp., apac., au., in., us-gov.)
  // apart from one reached through the global profile (global.), the former
  // at a premium for the newer models. The lookup (internal/db/pricing.cc)
  // names a Bedrock id of either kind "regional.anthropic.<model>..." or
  // "global.anthropic.<model>..." for these rows.
  { pattern: 'regional.anthropic.claude-haiku-4-5-20251001', from: 'aws/regional.anthropic.claude-haiku-4-5-20251001-v1:0' },
  { pattern: 'regional.anthropic.claude-sonnet-4-5-20250929', from: 'aws/regional.anthropic.claude-sonnet-4-5-20250929-v1:0' },
  { pattern: 'regional.anthropic.claude-sonnet-4-20250514', from: 'aws/regional.anthropic.claude-sonnet-4-20250514-v1:0' },
  { pattern: 'regional.anthropic.claude-sonnet-4-6', from: 'aws/regional.anthropic.claude-sonnet-4-6-v1:0' },
  { pattern: 'regional.anthropic.claude-opus-4-20250514', from: 'aws/regional.anthropic.claude-opus-4-20250514-v1:0' },
  { pattern: 'regional.anthropic.claude-opus-4-1-20250805', from: 'aws/regional.anthropic.claude-opus-4-1-20250805-v1:0' },
  { pattern: 'regional.anthropic.claude-opus-4-5', from: 'aws/regional.anthropic.claude-opus-4-5-v1:0' },
  { pattern: 'regional.anthropic.claude-opus-4-6', from: 'aws/regional.anthropic.claude-opus-4-6-v1:0' },
  { pattern: 'regional.anthropic.claude-opus-4-7', from: 'aws/regional.anthropic.claude-opus-4-7-v1:0' },
  { pattern: 'regional.anthropic.claude-3-7-sonnet-20250219', from: 'aws/regional.anthropic.claude-3-7-sonnet-20250219-v1:0' },
  { pattern: 'regional.anthropic.claude-3-5-haiku-20241022', from: 'aws/regional.anthropic.claude-3-5-haiku-20241022-v1:0' },
  { pattern: 'global.anthropic.claude-haiku-4-5-20251001', from: 'aws/global.anthropic.claude-haiku-4-5-20251001-v1:0' },
  { pattern: 'global.anthropic.claude-sonnet-4-5-20250929', from: 'aws/global.anthropic.claude-sonnet-4-5-20250929-v1:0' },
  { pattern: 'global.anthropic.claude-sonnet-4-20250514', from: 'aws/global.anthropic.claude-sonnet-4-20250514-v1:0' },
  { pattern: 'global.anthropic.claude-sonnet-4-6', from: 'aws/global.anthropic.claude-sonnet-4-6-v1:0' },
  { pattern: 'global.anthropic.claude-opus-4-5', from: 'aws/global.anthropic.claude-opus-4-5-v1:0' },
  { pattern: 'global.anthropic.claude-opus-4-6', from: 'aws/global.anthropic.claude-opus-4-6-v1:0' },
  { pattern: 'global.anthropic.claude-opus-4-7', from: 'aws/global.anthropic.claude-opus-4-7-v1:0' },
];

// A rate of the data set: a number, a price by context size (its base, the
// price below the first tier), or absent (0).
function rate(v) {
  if (v === undefined || v === null) return 0;
  if (typeof v === 'number') return v;
  if (typeof v.base === 'number') return v.base;
  throw new Error(`unreadable price ${JSON.stringify(v)}`);
}

// The first text a match rule of the data set compares a model name with.
function matchText(rule) {
  if (rule.or) return matchText(rule.or[0]);
  if (rule.and) return matchText(rule.and[0]);
  return rule.equals ?? rule.starts_with ?? rule.contains ?? rule.ends_with;
}

// The data set's four prices of provider/model on priceDate. A model whose
// id is no name it answers to (AWS's "regional..." rows) is priced through
// a name its match rule takes.
function lookup(from) {
  const slash = from.indexOf('/');
  const provider = from.slice(0, slash);
  const model = from.slice(slash + 1);
  const calc = (name) =>
    prices.calcPrice({ input_tokens: 1 }, name, { providerId: provider, timestamp: new Date(`${priceDate}T00:00:00Z`) });
  let r = calc(model);
  if (!r || r.model.id !== model) {
    const listed = prices.findProvider({ providerId: provider })?.models.find((m) => m.id === model);
    const name = listed && matchText(listed.match);
    if (name) r = calc(name);
  }
  if (!r) throw new Error(`${from}: not in the data set`);
  if (r.provider.id !== provider || r.model.id !== model) throw new Error(`${from}: the data set matched ${r.provider.id}/${r.model.id}`);
  const p = r.model_price;
  return [rate(p.input_mtok), rate(p.output_mtok), rate(p.cache_write_mtok), rate(p.cache_read_mtok)];
}

// A price as the C++ literal the table has always used (3, 0.3, 3.75).
function num(v) {
  const s = String(Number(v.toPrecision(12)));
  if (!/^[0-9.]+$/.test(s)) throw new Error(`price ${v} does not print as a plain decimal`);
  return s;
}

function cstr(s) {
  return `"${s.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

const seen = new Set();
const lines = [];
for (const row of rows) {
  if (seen.has(row.pattern)) throw new Error(`${row.pattern} listed twice`);
  seen.add(row.pattern);
  const [input, output, write, read] = row.from ? lookup(row.from) : row.keep;
  const note = row.from ? row.from : 'not in the data set: kept';
  lines.push(`      {${cstr(row.pattern)}, ${num(input)}, ${num(output)}, ${num(write)}, ${num(read)}},  // ${note}`);
}

const source = `${pkg.name} ${pkg.version}`;
const text = `// The built-in price table, used until the public price list has been
// fetched and for models the list does not name. Written by
// scripts/update-prices from ${source},
// prices in force on ${priceDate}. Do not edit by hand: change
// tools/genai-prices/generate.mjs and run scripts/update-prices.
#include "internal/pricing/pricing.h"

namespace tarnwick::pricing {

const std::string_view kFallbackVersion = "${priceDate}.${revision}";
const std::string_view kFallbackSource = ${cstr(source)};
const std::string_view kFallbackPriceDate = "${priceDate}";

std::vector<ModelPricing> FallbackPricing() {
  // clang-format off
  return {
${lines.join('\n')}
  };
  // clang-format on
}

}  // namespace tarnwick::pricing
`;

if (process.argv.includes('--check')) {
  let have = '';
  try {
    have = readFileSync(out, 'utf8');
  } catch {
    // a missing file differs
  }
  if (have !== text) {
    console.error(`${out} is not what ${source} gives: run scripts/update-prices`);
    process.exit(1);
  }
  console.log(`${out}: ${rows.length} rows, as ${source} gives them`);
} else {
  writeFileSync(out, text);
  console.log(`wrote ${out}: ${rows.length} rows from ${source}`);
}
