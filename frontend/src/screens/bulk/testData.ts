// Records for the campaign screens' tests.
import { buildConfig } from '../../lib/bulk';
import type { BulkJob, BulkResult } from '../../lib/types';

export const defaultConfig = buildConfig({ delayBase: '', delayJitter: '', dailyLimit: '', typingSim: true, dryRun: false });

export function job(id: string, extra: Partial<BulkJob> = {}): BulkJob {
  return {
    id,
    status: 'running',
    template: `Olá {{nome}}, campanha ${id}`,
    config: defaultConfig,
    current_index: 0,
    total: 10,
    sent_count: 0,
    failed_count: 0,
    skipped_count: 0,
    created_at: '2024-05-01T12:00:00Z',
    ...extra,
  };
}

export function result(id: number, extra: Partial<BulkResult> = {}): BulkResult {
  return {
    id,
    job_id: 'j1',
    phone: `55119000000${String(id).padStart(2, '0')}`,
    status: 'pending',
    message: `Olá Cliente ${id}`,
    attempts: 0,
    ...extra,
  };
}
