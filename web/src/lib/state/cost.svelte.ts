// Cost & Usage's filter: the range and the excluded projects, agents and
// models, mirrored with the visible section into the page address.

import { costFilterFromParams, costFilterToParams, costParams, defaultCostFilter, type CostFilter } from '../dashboard/filter';
import type { QueryParams } from '../api/client';

export type ExclusionKind = 'project' | 'agent' | 'model';
const listOf: Record<ExclusionKind, 'excludeProjects' | 'excludeAgents' | 'excludeModels'> = {
  project: 'excludeProjects',
  agent: 'excludeAgents',
  model: 'excludeModels',
};

export class CostFilterState {
  #filter = $state<CostFilter>(defaultCostFilter());
  #section = $state('');

  get filter(): CostFilter {
    return this.#filter;
  }
  get section(): string {
    return this.#section;
  }

  /** Reads the filter and section from the page address. */
  read(params: Record<string, string | undefined>): void {
    const { filter, section } = costFilterFromParams(params);
    this.#filter = filter;
    this.#section = section;
  }

  /** The address form (null removes a parameter). */
  addressParams(): Record<string, string | null> {
    return costFilterToParams(this.#filter, this.#section);
  }

  params(): QueryParams {
    return costParams(this.#filter);
  }

  setRange(from: string, to: string): boolean {
    if (!from || !to || from > to) return false;
    if (from === this.#filter.from && to === this.#filter.to) return false;
    this.#filter = { ...this.#filter, from, to };
    return true;
  }

  setSection(section: string): void {
    this.#section = section;
  }

  excluded(kind: ExclusionKind): string[] {
    return this.#filter[listOf[kind]];
  }

  /** Replaces the excluded names of one kind (kept in the order given, without repeats). */
  setExcluded(kind: ExclusionKind, names: string[]): void {
    this.#filter = { ...this.#filter, [listOf[kind]]: [...new Set(names)] };
  }

  /** Clears or sets one item's check mark: a cleared mark excludes it. */
  toggle(kind: ExclusionKind, name: string): void {
    const now = this.excluded(kind);
    this.setExcluded(kind, now.includes(name) ? now.filter((n) => n !== name) : [...now, name]);
  }
}
