import { createRoot } from 'react-dom/client'
import { PairingView } from './PairingView'
import './index.css'

createRoot(document.getElementById('root')!).render(<PairingView />)
