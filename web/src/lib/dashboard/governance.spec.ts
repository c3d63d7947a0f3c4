import { describe, expect, test } from 'vitest';
import { sensitiveFileRows } from './governance';

const finding = (preview: string, extra: Partial<{ path: string; kind: string; tool: string; project: string; agent: string }> = {}) => ({
  session_id: 's',
  project: 'p',
  agent: 'claude',
  tool: 'Read',
  kind: 'dotenv',
  preview,
  ...extra,
});

describe('sensitiveFileRows', () => {
  test('reads that look the same in every column are one row with their count, in first-seen order', () => {
    const rows = sensitiveFileRows([
      finding('.env'),
      finding('id_rsa', { kind: 'ssh_key' }),
      finding('.env'),
      finding('.env', { tool: 'Edit' }),
      finding('.env', { project: 'q' }),
      finding('.env'),
    ]);
    expect(rows.map((r) => [r.file, r.tool, r.project, r.reads])).toEqual([
      ['.env', 'Read', 'p', 3],
      ['id_rsa', 'Read', 'p', 1],
      ['.env', 'Edit', 'p', 1],
      ['.env', 'Read', 'q', 1],
    ]);
  });

  test('revealed paths tell files of one name apart', () => {
    const rows = sensitiveFileRows([
      finding('.env', { path: '/w/api/.env' }),
      finding('.env', { path: '/w/web/.env' }),
      finding('.env', { path: '/w/api/.env' }),
    ]);
    expect(rows.map((r) => [r.file, r.reads])).toEqual([
      ['/w/api/.env', 2],
      ['/w/web/.env', 1],
    ]);
  });
});
