export interface TranslateConfig {
  /** HTTPS URL of the hosted translation function. */
  TRANSLATE_ENDPOINT: string;
  /** Anonymous access token of the hosted back-end; empty sends no authorisation headers. */
  SUPABASE_ANON_KEY: string;
}

export const TRANSLATE_CONFIG: TranslateConfig = {
  TRANSLATE_ENDPOINT: __TRANSLATE_ENDPOINT__,
  SUPABASE_ANON_KEY: __SUPABASE_ANON_KEY__,
};
