// The file name of a new skill, made from its name.

export const maxSlugLength = 64;

/** Lower case, every run of other characters one "_", no "_" at either end, at most 64 characters. */
export function slugFromName(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .slice(0, maxSlugLength);
}
