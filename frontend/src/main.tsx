import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './screens/Root';
import './styles/base.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
